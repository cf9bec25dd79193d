// FAT16 files.
//
// Owns file handles. Calls the partition's device functions for the data,
// the chain operations of the volume layer, and the entry writer, which
// brings the card's entry up to date whenever the file grows. Hands up
// reading, writing, seeking and resizing at a byte position.
#include "storage/fat16_file.h"

#include <cstdlib>
#include <cstring>

namespace {

// The narrowing loses nothing: both callers pass a 16-bit count as b, and the result is never
// larger than b.
uint16_t min16(uint32_t a, uint32_t b)
{
    return static_cast<uint16_t>(a < b ? a : b);
}

// After a write that stopped short, the chain keeps just the clusters the
// recorded size needs, so that a refused card write never leaves clusters
// behind the file's end; a first cluster that the write itself took goes
// back whole. The current cluster is found anew on the next access.
void trim_chain(fat16_file_struct* fd, bool took_first)
{
    // Works from the size in the handle, so the caller must have settled that size, rolled back or
    // grown, before calling.
    const fat16_fs_struct* fs = fd->fs;
    const uint32_t cluster_size = fs->header.cluster_size;
    const uint32_t first = fd->dir_entry.cluster;
    fd->pos_cluster = 0;
    fd->ended_cluster = 0;
    if (first == 0)
        return;
    // With no bytes recorded, a chain the file owned before this write stays. Only a chain begun
    // by this write is given back, and the handle then again says that the file has no cluster.
    if (fd->dir_entry.file_size == 0) {
        if (took_first) {
            fat16_free_clusters(fs, first);
            fd->dir_entry.cluster = 0;
        }
        return;
    }
    uint32_t last = first;
    // The strict comparison stops on the cluster holding the last byte: with 2048-byte clusters, a
    // size of 4096 takes one step and keeps two clusters, while 4097 takes two steps and keeps
    // three.
    for (uint32_t left = fd->dir_entry.file_size; left > cluster_size; left -= cluster_size) {
        last = fat16_get_next_cluster(fs, last);
        if (last == 0)
            return;
    }
    // The FAT is changed only when clusters really follow the last one needed.
    if (fat16_get_next_cluster(fs, last) != 0)
        fat16_terminate_clusters(fs, last);
}

}  // namespace

fat16_file_struct* fat16_open_file(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr || (dir_entry->attributes & attr_directory))
        return nullptr;
    fat16_file_struct* fd = static_cast<fat16_file_struct*>(malloc(sizeof(fat16_file_struct)));
    if (fd == nullptr)
        return nullptr;
    // The handle has its own copy of the entry, so the caller's may go out of scope. Later changes
    // of size and first cluster are made in this copy, not in the caller's.
    memcpy(&fd->dir_entry, dir_entry, sizeof(*dir_entry));
    fd->fs = fs;
    fd->pos = 0;
    // Position 0 lies in the first cluster. For an empty file this is 0, which elsewhere means
    // that the cluster must still be found from the chain's start.
    fd->pos_cluster = dir_entry->cluster;
    fd->ended_cluster = 0;
    return fd;
}

void fat16_close_file(fat16_file_struct* fd)
{
    free(fd);
}

int16_t fat16_read_file(fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len)
{
    if (fd == nullptr || buffer == nullptr || buffer_len == 0)
        return -1;
    if (fd->pos >= fd->dir_entry.file_size)
        return 0;
    // The request is cut at the file's end: with size 1000 and position 900, a request for 200
    // bytes becomes 100.
    if (fd->pos + buffer_len > fd->dir_entry.file_size)
        buffer_len = static_cast<uint16_t>(fd->dir_entry.file_size - fd->pos);
    fd->ended_cluster = 0;

    const fat16_fs_struct* fs = fd->fs;
    const uint32_t cluster_size = fs->header.cluster_size;
    uint32_t cluster_num = fd->pos_cluster;
    uint32_t cluster_offset = fd->pos % cluster_size;
    // Without a remembered cluster the chain is walked from its start, one step for each whole
    // cluster before the position. Position 5000 with 2048-byte clusters takes two steps, and the
    // read begins 904 bytes into the third cluster.
    if (cluster_num == 0) {
        cluster_num = fd->dir_entry.cluster;
        if (cluster_num == 0)
            return fd->pos == 0 ? 0 : -1;
        for (uint32_t left = fd->pos; left >= cluster_size; left -= cluster_size) {
            cluster_num = fat16_get_next_cluster(fs, cluster_num);
            if (cluster_num == 0)
                return -1;
        }
    }
    if (!fat16_cluster_valid(fs, cluster_num))
        return -1;

    uint16_t left = buffer_len;
    while (left > 0) {
        const uint16_t chunk = min16(cluster_size - cluster_offset, left);
        // A read that fails before it has anything fails: 0 would say the end.
        const card_place at = card_place_after(fat16_cluster_place(fs, cluster_num), cluster_offset);
        if (!fs->partition->device_read(at.block, at.at, buffer, chunk))
            return left == buffer_len ? -1 : static_cast<int16_t>(buffer_len - left);
        buffer += chunk;
        left = static_cast<uint16_t>(left - chunk);
        fd->pos += chunk;
        cluster_offset += chunk;
        // The next cluster is looked up at once, even when the request is already met. If the
        // chain ends here, 0 is remembered and the bytes read so far are returned.
        if (cluster_offset == cluster_size) {
            cluster_num = fat16_get_next_cluster(fs, cluster_num);
            cluster_offset = 0;
            if (cluster_num == 0) {
                fd->pos_cluster = 0;
                return static_cast<int16_t>(buffer_len - left);
            }
        }
        // Position and cluster move on together after each chunk, so a later failure leaves the
        // handle just behind the bytes already delivered.
        fd->pos_cluster = cluster_num;
    }
    return static_cast<int16_t>(buffer_len);
}

int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len)
{
    // A position equal to the size is allowed, which is how a file is appended to; one beyond it
    // would leave a gap.
    if (fd == nullptr || buffer == nullptr || buffer_len == 0 || fd->pos > fd->dir_entry.file_size)
        return -1;
    ++fat16_writes;

    const fat16_fs_struct* fs = fd->fs;
    const uint32_t cluster_size = fs->header.cluster_size;
    uint32_t cluster_num = fd->pos_cluster;
    uint32_t cluster_offset = fd->pos % cluster_size;
    bool took_first = false;
    // Consecutive appends that end on a cluster border go on from the remembered cluster instead
    // of walking the whole chain again. A failure in this branch keeps that cluster, so the next
    // call can try again.
    if (cluster_num == 0 && fd->ended_cluster != 0 && cluster_offset == 0) {
        // The last write filled that cluster: the chain goes on from it.
        uint32_t next;
        if (!fat16_next_cluster(fs, fd->ended_cluster, &next))
            return -1;  // an unread entry is no end to grow at
        cluster_num = next != 0 ? next : fat16_append_clusters(fs, fd->ended_cluster, 1);
        if (cluster_num == 0)
            return -1;
    }
    fd->ended_cluster = 0;
    if (cluster_num == 0) {
        cluster_num = fd->dir_entry.cluster;
        if (cluster_num == 0) {
            if (fd->pos != 0)
                return -1;
            cluster_num = fat16_append_clusters(fs, 0, 1);
            if (cluster_num == 0)
                return -1;
            // Only the handle knows the new first cluster so far. It reaches the card with the
            // entry written below, once the size has grown.
            fd->dir_entry.cluster = cluster_num;
            took_first = true;
        }
        // A cluster may be added only at the last step of a position exactly on a border. With
        // 2048-byte clusters, position 4096 and two clusters, the second step finds no successor
        // with left at 0 and appends one. An end met any earlier means the chain is shorter than
        // the file, and the write is refused.
        for (uint32_t left = fd->pos; left >= cluster_size;) {
            left -= cluster_size;
            uint32_t next;
            if (!fat16_next_cluster(fs, cluster_num, &next))
                return -1;  // an unread entry is no end to grow at
            if (next == 0 && left == 0)
                next = fat16_append_clusters(fs, cluster_num, 1);
            if (next == 0)
                return -1;
            cluster_num = next;
        }
    }
    if (!fat16_cluster_valid(fs, cluster_num))
        return -1;

    uint16_t left = buffer_len;
    while (left > 0) {
        const uint16_t chunk = min16(cluster_size - cluster_offset, left);
        const card_place at = card_place_after(fat16_cluster_place(fs, cluster_num), cluster_offset);
        // Leaves the loop rather than the function, so that chunks already written are still
        // counted and recorded in the entry.
        if (!fs->partition->device_write(at.block, at.at, buffer, chunk))
            break;
        buffer += chunk;
        left = static_cast<uint16_t>(left - chunk);
        fd->pos += chunk;
        cluster_offset += chunk;
        if (cluster_offset == cluster_size) {
            if (left == 0) {
                // The next cluster is looked up (or added) by the next
                // write, when it needs one.
                fd->pos_cluster = 0;
                fd->ended_cluster = cluster_num;
                break;
            }
            uint32_t next = 0;
            // A cluster is added only when the FAT was read and says the chain ends here. A failed
            // lookup must not count as an end, or the rest of the chain would be cut off.
            if (fat16_next_cluster(fs, cluster_num, &next) && next == 0 && left > 0)
                next = fat16_append_clusters(fs, cluster_num, 1);
            if (next == 0) {
                fd->pos_cluster = 0;
                break;
            }
            cluster_num = next;
            cluster_offset = 0;
        }
        fd->pos_cluster = cluster_num;
    }

    uint16_t written = static_cast<uint16_t>(buffer_len - left);
    // Overwriting bytes inside the file leaves the entry alone; only growth rewrites it.
    if (fd->pos > fd->dir_entry.file_size) {
        const uint32_t old_size = fd->dir_entry.file_size;
        fd->dir_entry.file_size = fd->pos;
        // Only the bytes past the old size are taken back. With old size 100, a write of 50 at
        // position 80 reaches 130; if the entry fails, 30 are subtracted and 20 are reported, the
        // ones that replaced existing bytes.
        if (!fat16_write_dir_entry(fs, &fd->dir_entry)) {
            // The card does not record the growth: neither does the handle.
            written = static_cast<uint16_t>(written - (fd->pos - old_size));
            fd->dir_entry.file_size = old_size;
            fd->pos = old_size;
            fd->pos_cluster = 0;
        }
    }
    // Must come after the size is settled, because the trimming keeps as many clusters as that
    // size needs.
    if (written < buffer_len)
        trim_chain(fd, took_first);
    return static_cast<int16_t>(written);
}

uint8_t fat16_seek_file(fat16_file_struct* fd, int32_t* offset, uint8_t whence)
{
    if (fd == nullptr || offset == nullptr)
        return 0;
    // Computed in 64 bits, so that adding a signed offset to a 32-bit position or size cannot wrap
    // around before the range check.
    int64_t position;
    switch (whence) {
        case fat16_seek_set:
            position = *offset;
            break;
        case fat16_seek_cur:
            position = static_cast<int64_t>(fd->pos) + *offset;
            break;
        case fat16_seek_end:
            position = static_cast<int64_t>(fd->dir_entry.file_size) + *offset;
            break;
        default:
            return 0;
    }
    // Before the start, or beyond what a position can hold: refused.
    if (position < 0 || position > INT32_MAX)
        return 0;
    const uint32_t new_pos = static_cast<uint32_t>(position);
    // Growth comes before the handle moves: when it fails, the position is still the old one.
    if (new_pos > fd->dir_entry.file_size && !fat16_resize_file(fd, new_pos))
        return 0;
    fd->pos = new_pos;
    fd->pos_cluster = 0;
    fd->ended_cluster = 0;
    *offset = static_cast<int32_t>(new_pos);
    return 1;
}

uint8_t fat16_resize_file(fat16_file_struct* fd, uint32_t size)
{
    if (fd == nullptr)
        return 0;
    // The chain may be cut or extended below, so a remembered end cluster can no longer be relied
    // on.
    fd->ended_cluster = 0;
    const fat16_fs_struct* fs = fd->fs;
    const uint32_t cluster_size = fs->header.cluster_size;
    const uint32_t first = fd->dir_entry.cluster;

    // An empty file resized to 0 has nothing to change, so its entry is not rewritten.
    if (first != 0 || size != 0) {
        uint32_t cluster_num = first;
        uint32_t size_left = size;
        if (cluster_num != 0) {
            // Ends either on the cluster that holds the new last byte, with size_left at most one
            // cluster, or on the chain's last cluster, with size_left telling how much is still
            // uncovered. The later branches tell cutting from growing by this.
            while (size_left > cluster_size) {
                const uint32_t next = fat16_get_next_cluster(fs, cluster_num);
                if (next == 0)
                    break;
                cluster_num = next;
                size_left -= cluster_size;
            }
        }

        uint32_t new_first = first;
        if (first == 0) {
            const uint32_t count = (size + cluster_size - 1) / cluster_size;
            if (count > 0xFFFF)
                return 0;
            new_first = fat16_append_clusters(fs, 0, static_cast<uint16_t>(count));
            if (new_first == 0)
                return 0;
        } else if (size_left > cluster_size) {
            // One is subtracted because cluster_num covers the first part of size_left. Growing a
            // one-cluster file to 5000 bytes with 2048-byte clusters needs three in all, so two
            // are appended.
            const uint32_t count = (size_left + cluster_size - 1) / cluster_size - 1;
            if (count > 0xFFFF || fat16_append_clusters(fs, cluster_num, static_cast<uint16_t>(count)) == 0)
                return 0;
        }

        const uint32_t old_size = fd->dir_entry.file_size;
        fd->dir_entry.file_size = size;
        fd->dir_entry.cluster = size == 0 ? 0 : new_first;
        // The entry is written before any old cluster is released. If that fails, the card's entry
        // still describes the old file and its chain has not been cut.
        if (!fat16_write_dir_entry(fs, &fd->dir_entry)) {
            fd->dir_entry.file_size = old_size;
            fd->dir_entry.cluster = first;
            // The clusters taken for the growth belong to nothing.
            if (first == 0)
                fat16_free_clusters(fs, new_first);
            else if (size_left > cluster_size)
                fat16_terminate_clusters(fs, cluster_num);
            return 0;
        }
        // Now that the entry no longer needs them, the surplus clusters go: the whole chain for
        // size 0, otherwise whatever follows the cluster with the new last byte.
        if (size == 0)
            fat16_free_clusters(fs, first);
        else if (first != 0 && size_left <= cluster_size)
            fat16_terminate_clusters(fs, cluster_num);
    }

    if (fd->pos > size) {
        fd->pos = size;
        fd->pos_cluster = 0;
    }
    return 1;
}

fat16_file_struct* open_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name)
{
    fat16_dir_entry_struct file_entry;
    if (!find_file_in_dir(fs, dd, name, &file_entry))
        return nullptr;
    // Passing a local entry is enough, since the handle copies it.
    return fat16_open_file(fs, &file_entry);
}

int fat16_file_size(const fat16_file_struct* fd)
{
    return static_cast<int>(fd->dir_entry.file_size);
}
