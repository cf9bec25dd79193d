// FAT16 directory entry writing, file creation and deletion.
//
// Writes an entry's run (long-name slots, then its 8.3 slot), finds room for
// a new run, and marks a run deleted. Calls the partition's device functions
// and the chain operations of the volume layer. A run may cross a cluster
// border of a directory's chain, as FAT allows: its slots are found along
// the chain, and room for a new run at a directory's end takes the free
// slots there and goes on in the cluster the directory grows by. An entry
// read from the card remembers the run it occupies; a rewrite that would not
// fit that run updates the 8.3 slot in place instead, so no neighbouring
// slot is touched.
#include "storage/fat16_entry.h"

#include <cstdint>
#include <cstring>

#include "storage/fat16_date.h"
#include "storage/le.h"

uint16_t fat16_stamp_date = fat16_unknown_date;
uint16_t fat16_stamp_time = fat16_unknown_time;

namespace {

constexpr uint8_t short_name_length = 11;
// Long-name slots of the longest name an entry holds.
constexpr uint8_t max_long_slots = (fat16_long_name_size - 1 + lfn_chars_per_slot - 1) / lfn_chars_per_slot;
constexpr uint8_t delete_head_length = 12;  // first byte .. attribute byte

uint8_t name_length(const fat16_dir_entry_struct* dir_entry)
{
    uint8_t n = 0;
    while (n < fat16_long_name_size - 1 && dir_entry->long_name[n] != 0)
        ++n;
    return n;
}

uint8_t long_slots_for(uint8_t length)
{
    return static_cast<uint8_t>((length + lfn_chars_per_slot - 1) / lfn_chars_per_slot);
}

char tail_char(uint8_t v)
{
    return static_cast<char>(v < 10 ? 0x30 + v : 0x61 + v);
}

void build_short_slot(const fat16_dir_entry_struct* dir_entry, uint8_t slot[dir_slot_size])
{
    memset(slot, 0, dir_slot_size);
    fat16_short_name(dir_entry, slot);
    fat16_store_dates(dir_entry, slot);
    slot[dir_attributes] = dir_entry->attributes;
    le16_store(slot + dir_first_cluster, static_cast<uint16_t>(dir_entry->cluster));
    le16_store(slot + dir_cluster_high, static_cast<uint16_t>(dir_entry->cluster >> 16));
    le32_store(slot + dir_file_size, dir_entry->file_size);
}

void build_long_slot(const fat16_dir_entry_struct* dir_entry, uint8_t k, uint8_t last, uint8_t checksum,
                     uint8_t slot[dir_slot_size])
{
    memset(slot, 0xFF, dir_slot_size);
    const uint8_t length = name_length(dir_entry);
    const uint8_t first = static_cast<uint8_t>(lfn_chars_per_slot * (k - 1));
    for (uint8_t i = 0; i < lfn_chars_per_slot; ++i) {
        const uint8_t at = static_cast<uint8_t>(first + i);
        if (at > length)
            break;  // 0xFFFF filler behind the terminator
        const uint8_t c = at < length ? static_cast<uint8_t>(dir_entry->long_name[at]) : 0;
        slot[lfn_char_offsets[i]] = c;
        slot[lfn_char_offsets[i] + 1] = 0;
    }
    slot[lfn_sequence] = static_cast<uint8_t>(k == last ? k | lfn_last_flag : k);
    slot[dir_attributes] = attr_long_name;
    slot[lfn_type] = 0;
    slot[lfn_checksum] = checksum;
    slot[lfn_first_cluster] = 0;
    slot[lfn_first_cluster + 1] = 0;
}

// Rewrites the fields of an existing 8.3 slot, keeping its name and the rest.
uint8_t update_short_slot(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry)
{
    uint8_t slot[dir_slot_size];
    const card_place at = dir_entry->short_place;
    if (!fs->partition->device_read(at.block, at.at, slot, dir_slot_size))
        return 0;
    fat16_store_dates(dir_entry, slot);
    slot[dir_attributes] = dir_entry->attributes;
    le16_store(slot + dir_first_cluster, static_cast<uint16_t>(dir_entry->cluster));
    // FAT16 keeps other data in the high half: it stays as found there.
    if (fs->header.fat32)
        le16_store(slot + dir_cluster_high, static_cast<uint16_t>(dir_entry->cluster >> 16));
    le32_store(slot + dir_file_size, dir_entry->file_size);
    return fs->partition->device_write(at.block, at.at, slot, dir_slot_size);
}

uint8_t slot_first_byte_free(uint8_t b)
{
    return b == slot_free || b == slot_deleted;
}

char upper(uint8_t c)
{
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// 1 when two 8.3 names are the same as FAT compares them.
uint8_t short_names_equal(const uint8_t* a, const uint8_t* b)
{
    for (uint8_t i = 0; i < short_name_length; ++i) {
        if (upper(a[i]) != upper(b[i]))
            return 0;
    }
    return 1;
}

// Free slots in a row: where the run begins and how many it has so far.
struct free_run {
    card_place start;
    uint8_t length;
};

// Looks for count free slots in a row in the `bytes` bytes from `start`,
// going on with *run, the free slots that ended the part of the directory
// before start (a run may cross a cluster border): 1 when found (run->start
// its first slot), 0 when not yet (*run: the free slots that end the part),
// 2 when a slot could not be read.
uint8_t find_free_run(const fat16_fs_struct* fs, card_place start, uint32_t bytes, uint8_t count, free_run* run)
{
    for (uint32_t offset = 0; offset + dir_slot_size <= bytes; offset += dir_slot_size) {
        const card_place at = card_place_after(start, offset);
        uint8_t first;
        if (!fs->partition->device_read(at.block, at.at, &first, 1))
            return 2;
        if (!slot_first_byte_free(first)) {
            run->length = 0;
            continue;
        }
        if (run->length == 0)
            run->start = at;
        if (++run->length == count)
            return 1;
    }
    return 0;
}

// Zeroes a cluster newly added to a directory, so its old contents are not
// read as entries.
uint8_t clear_cluster(const fat16_fs_struct* fs, uint32_t cluster)
{
    uint8_t zero[dir_slot_size];
    memset(zero, 0, sizeof(zero));
    const card_place start = fat16_cluster_place(fs, cluster);
    for (uint32_t offset = 0; offset < fs->header.cluster_size; offset += dir_slot_size) {
        const card_place at = card_place_after(start, offset);
        if (!fs->partition->device_write(at.block, at.at, zero, dir_slot_size))
            return 0;
    }
    return 1;
}

}  // namespace

void fat16_short_name(const fat16_dir_entry_struct* dir_entry, uint8_t out[11])
{
    memset(out, ' ', short_name_length);
    const uint8_t length = name_length(dir_entry);
    const char* name = dir_entry->long_name;
    uint8_t base_length = length;
    for (uint8_t i = length; i > 0; --i) {
        if (name[i - 1] == '.') {
            base_length = static_cast<uint8_t>(i - 1);
            for (uint8_t e = 0; e < dir_extension_length && i + e < length; ++e)
                out[dir_extension + e] = static_cast<uint8_t>(name[i + e]);
            break;
        }
    }
    for (uint8_t i = 0; i < base_length && i < dir_name_length; ++i)
        out[dir_name + i] = static_cast<uint8_t>(name[i]);
    if (base_length > dir_name_length) {
        const uint8_t low = static_cast<uint8_t>(dir_entry->cluster);
        out[6] = static_cast<uint8_t>(tail_char(low >> 4));
        out[7] = static_cast<uint8_t>(tail_char(low & 0x0F));
    }
}

uint8_t fat16_short_name_checksum(const uint8_t name[11])
{
    uint8_t sum = name[0];
    for (uint8_t i = 1; i < short_name_length; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

uint8_t fat16_write_dir_entry(const fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_place.block == 0 || !fat16_retire_fsinfo(fs))
        return 0;
    ++fat16_writes;
    fat16_date_rewritten_entry(dir_entry);
    const uint8_t length = name_length(dir_entry);
    const uint8_t long_slots = long_slots_for(length);
    // The run's slots in order along the directory: the long-name slots
    // from the last part of the name to the first, then the 8.3 slot.
    card_place slots[max_long_slots + 1];
    slots[0] = dir_entry->entry_place;
    for (uint8_t k = 1; k <= long_slots; ++k) {
        if (!fat16_next_slot_place(fs, slots[k - 1], &slots[k]) || slots[k].block == 0)
            return 0;
    }
    const card_place short_place = slots[long_slots];

    // A run on the card that the name would not fill exactly (an 8.3-only
    // entry, a name read back shorter than stored, a run crossing a cluster
    // border): only its 8.3 slot's fields change.
    if (dir_entry->entry_slots != 0 &&
        (dir_entry->entry_slots != long_slots + 1 || !card_place_equal(dir_entry->short_place, short_place)))
        return update_short_slot(fs, dir_entry);

    uint8_t slot[dir_slot_size];
    build_short_slot(dir_entry, slot);
    if (!fs->partition->device_write(short_place.block, short_place.at, slot, dir_slot_size))
        return 0;
    const uint8_t checksum = fat16_short_name_checksum(slot);
    for (uint8_t k = long_slots; k >= 1; --k) {
        build_long_slot(dir_entry, k, long_slots, checksum, slot);
        const card_place at = slots[long_slots - k];
        fs->partition->device_write(at.block, at.at, slot, dir_slot_size);
    }
    dir_entry->entry_slots = static_cast<uint8_t>(long_slots + 1);
    dir_entry->short_place = short_place;
    return 1;
}

uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file, fat16_dir_entry_struct* dir_entry)
{
    if (parent == nullptr || file == nullptr || file[0] == 0 || dir_entry == nullptr)
        return 0;
    // The lookup also looks for the 8.3 name the new entry would get: one
    // that another entry has already is not given twice (the creation fails).
    uint8_t wanted[short_name_length];
    memset(dir_entry, 0, sizeof(*dir_entry));
    strncpy(dir_entry->long_name, file, fat16_long_name_size - 1);
    fat16_short_name(dir_entry, wanted);
    uint8_t taken = 0;
    while (fat16_read_dir(parent, dir_entry)) {
        if (fat16_names_equal(dir_entry->long_name, file, SIZE_MAX)) {
            fat16_reset_dir(parent);
            return 1;
        }
        taken |= short_names_equal(wanted, fat16_read_short_name);
    }
    // A directory that could not be read may hold the name.
    if (fat16_read_failed || taken)
        return 0;

    const fat16_fs_struct* fs = parent->fs;
    memset(dir_entry, 0, sizeof(*dir_entry));
    strncpy(dir_entry->long_name, file, fat16_long_name_size - 1);

    const size_t file_length = strlen(file);
    const uint8_t needed = static_cast<uint8_t>((file_length > 255 ? 255 : file_length) / lfn_chars_per_slot + 2);

    free_run run{{0, 0}, 0};
    if (fat16_dir_cluster(fs, parent->dir_entry.cluster) == 0) {
        const card_place root{fs->header.root_dir_block, 0};
        if (find_free_run(fs, root, card_place_distance(root, fs->header.cluster_zero), needed, &run) != 1)
            return 0;
    } else {
        uint32_t cluster = fat16_dir_cluster(fs, parent->dir_entry.cluster);
        uint32_t last = 0;
        uint32_t steps = fs->header.fat_size / 2;
        uint8_t found = 0;
        while (!found && fat16_cluster_valid(fs, cluster) && steps-- > 0) {
            const uint8_t result =
                find_free_run(fs, fat16_cluster_place(fs, cluster), fs->header.cluster_size, needed, &run);
            if (result == 2)
                return 0;  // a slot that could not be read may be free: the directory is not full
            found = result == 1;
            last = cluster;
            // A FAT that cannot be read is no end: the directory may go on.
            if (!found && !fat16_next_cluster(fs, cluster, &cluster))
                return 0;
        }
        if (!found) {
            // The directory grows by a cluster behind its last one (which
            // the volume layer links onto only as the chain's end); the free
            // slots that end the last cluster begin the run.
            if (last == 0)
                return 0;
            const uint32_t added = fat16_append_clusters(fs, last, 1);
            if (added == 0 || !clear_cluster(fs, added))
                return 0;
            if (run.length == 0)
                run.start = fat16_cluster_place(fs, added);
        }
    }
    dir_entry->entry_place = run.start;
    fat16_date_new_entry(dir_entry);
    return fat16_write_dir_entry(fs, dir_entry);
}

uint8_t fat16_delete_file(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_place.block == 0 || !fat16_retire_fsinfo(fs))
        return 0;
    ++fat16_writes;
    const uint8_t max_slots = dir_entry->entry_slots != 0 ? dir_entry->entry_slots : dir_max_run_slots;
    card_place at = dir_entry->entry_place;
    for (uint8_t n = 0; n < max_slots && at.block != 0; ++n) {
        uint8_t head[delete_head_length];
        if (!fs->partition->device_read(at.block, at.at, head, sizeof(head)))
            return 0;
        if (slot_first_byte_free(head[0]))
            return 0;  // the run is not where the entry says
        const uint8_t is_long = head[dir_attributes] == attr_long_name;
        head[0] = slot_deleted;
        if (!fs->partition->device_write(at.block, at.at, head, sizeof(head)))
            return 0;
        if (!is_long)
            break;
        // The run's 8.3 slot behind a FAT that cannot be read still names
        // the chain: it is not freed.
        if (!fat16_next_slot_place(fs, at, &at))
            return 0;
    }
    // An empty file has no chain to free.
    if (dir_entry->cluster == 0)
        return 1;
    return fat16_free_clusters(fs, dir_entry->cluster);
}

uint8_t fat16_rename_short(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry, const char* short_name)
{
    // A name of 8.3 form takes one long-name slot at most: the run is the
    // entry's first slot and its 8.3 slot, both known.
    const uint8_t slots = dir_entry->entry_slots;
    if (slots == 0 || slots > 2)
        return 0;
    ++fat16_writes;
    // The long name goes first: a cut before the 8.3 slot changes leaves the
    // file under its old 8.3 name, never two names that disagree.
    const uint8_t deleted = slot_deleted;
    if (slots == 2 &&
        !fs->partition->device_write(dir_entry->entry_place.block, dir_entry->entry_place.at, &deleted, 1))
        return 0;
    return fs->partition->device_write(dir_entry->short_place.block, dir_entry->short_place.at,
                                       reinterpret_cast<const uint8_t*>(short_name), short_name_length);
}
