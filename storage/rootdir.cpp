// Root-directory layer.
//
// Owns the program-wide partition, volume, open root directory, scratch
// entry and the application's file handle. Calls the partition, FAT16 and
// card driver layers. Hands up mounting and name-based operations on the
// root directory; all lookups share the root directory's read position and
// leave it at the start.
#include "storage/rootdir.h"

#include <cstdint>
#include <cstring>

#include "storage/le.h"

#include "board/rprintf.h"

partition_struct* partition = nullptr;
fat16_fs_struct* fs = nullptr;
fat16_dir_struct* dd = nullptr;
fat16_dir_entry_struct dir_entry = {};
fat16_file_struct* fd = nullptr;

namespace {
int idx = 0;
}

partition_struct* card_partition_open(int8_t index0)
{
    partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, index0);
    if (p != nullptr) {
        p->device_sync = sd_raw_sync;
        p->device_write_copies = sd_raw_write_copies;
        p->device_starts = sd_raw_starts;
    }
    return p;
}

int openroot()
{
    partition = card_partition_open(0);
    if (partition == nullptr) {
        partition = card_partition_open(-1);
        if (partition == nullptr) {
            rprintf("opening partition failed\n\r");
            return 1;
        }
    }
    fs = fat16_open(partition);
    if (fs == nullptr) {
        rprintf("opening filesystem failed\n\r");
        return 1;
    }
    fat16_get_dir_entry_of_path(fs, "/", &dir_entry);
    dd = fat16_open_dir(fs, &dir_entry);
    if (dd == nullptr) {
        rprintf("opening root directory failed\n\r");
        return 1;
    }
    return 0;
}

int root_file_exists(const char* name)
{
    return find_file_in_dir(fs, dd, name, &dir_entry);
}

fat16_file_struct* root_open_new(const char* name)
{
    if (!fat16_create_file(dd, name, &dir_entry))
        return nullptr;
    return open_file_in_dir(fs, dd, name);
}

fat16_file_struct* root_open(const char* name)
{
    return open_file_in_dir(fs, dd, name);
}

int root_delete(const char* filename)
{
    if (!find_file_in_dir(fs, dd, filename, &dir_entry))
        return 1;
    fat16_delete_file(fs, &dir_entry);
    return 0;
}

namespace {

// n when name is prefix, n in decimal without leading zeros, suffix (which
// does not start with a digit); -1 otherwise or when n is above limit.
int number_in_name(const char* name, const char* prefix, const char* suffix, int limit)
{
    const size_t length = strlen(prefix);
    if (!fat16_names_equal(name, prefix, length))
        return -1;
    const char* at = name + length;
    if (*at < '0' || *at > '9' || (at[0] == '0' && at[1] >= '0' && at[1] <= '9'))
        return -1;
    int n = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        n = n * 10 + (*at - '0');
        if (n > limit)
            return -1;
    }
    return fat16_names_equal(at, suffix, SIZE_MAX) ? n : -1;
}

constexpr int numbers_marked = 256;

}  // namespace

int root_first_free_number(const char* prefix, const char* suffix, int last, const char* also, bool* also_seen)
{
    // One listing marks the numbers in use. Asking for the names one by one
    // would search for the first from the read position and for each later
    // one from the start, as lookups do; the marks follow that rule.
    if (last >= numbers_marked)
        last = numbers_marked - 1;
    uint8_t taken[numbers_marked / 8] = {};
    const uint16_t start = dd != nullptr ? dd->entry_next : 0;
    fat16_reset_dir(dd);
    for (uint16_t index = 0; fat16_read_dir(dd, &dir_entry); ++index) {
        const int n = number_in_name(dir_entry.long_name, prefix, suffix, last);
        if (n > 0 || (n == 0 && index >= start))
            taken[n / 8] = static_cast<uint8_t>(taken[n / 8] | (1u << (n % 8)));
        if (also != nullptr && fat16_names_equal(dir_entry.long_name, also, SIZE_MAX))
            *also_seen = true;
    }
    // A listing that broke off has not seen every name.
    if (fat16_read_failed)
        return -2;
    for (int n = 0; n <= last; ++n) {
        if (!(taken[n / 8] & (1u << (n % 8))))
            return n;
    }
    return -1;
}

namespace {

constexpr uint8_t tree_depth_max = 8;

// Frees the chains of everything below the sub-directory that begins at
// cluster, slot by slot along each directory's chain, but not the
// directory's own chain. A directory deeper than tree_depth_max levels
// keeps what it holds, as does a chain that loops (no directory holds more
// slots than the volume's clusters do).
void free_tree_below(uint32_t cluster)
{
    struct level {
        card_place at;   // the directory's next slot; block 0: none left
        uint32_t first;  // its first cluster
        uint32_t slots;  // slots read so far
    };
    level path[tree_depth_max];
    uint8_t depth = 0;
    path[0] = {fat16_cluster_place(fs, cluster), cluster, 0};
    const uint32_t limit = fs->header.fat_size / 2 * (fs->header.cluster_size / dir_slot_size);
    for (;;) {
        level& l = path[depth];
        uint8_t slot[dir_slot_size];
        if (l.at.block == 0 || ++l.slots > limit ||
            !fs->partition->device_read(l.at.block, l.at.at, slot, dir_slot_size) || slot[0] == slot_free) {
            // This directory is done; the top one's chain goes with its entry.
            if (depth == 0)
                return;
            fat16_free_clusters(fs, l.first);
            --depth;
            continue;
        }
        // A FAT that cannot be read ends this directory's walk as its end
        // would: what lies behind keeps its clusters.
        if (!fat16_next_slot_place(fs, l.at, &l.at))
            l.at = card_place{0, 0};
        const uint8_t attributes = slot[dir_attributes];
        // Long-name slots carry the label bit too.
        if (slot[0] == slot_deleted || slot[0] == '.' || (attributes & attr_volume_label))
            continue;
        uint32_t first = le16_load(slot + dir_first_cluster);
        if (fs->header.fat32)
            first |= static_cast<uint32_t>(le16_load(slot + dir_cluster_high)) << 16;
        if (!fat16_cluster_valid(fs, first))
            continue;
        if ((attributes & attr_directory) && depth + 1 < tree_depth_max)
            path[++depth] = {fat16_cluster_place(fs, first), first, 0};
        else
            fat16_free_clusters(fs, first);
    }
}

}  // namespace

void root_format()
{
    if (!fat16_reset_dir(dd))
        return;
    // Each deletion is followed by a new read from the first entry. An entry
    // that is still there after its deletion (the card refused the write)
    // ends the loop instead of being met for ever. The volume label is not
    // a file and stays.
    card_place last_place{0, 0};
    while (fat16_read_dir(dd, &dir_entry)) {
        if (dir_entry.attributes & attr_volume_label)
            continue;
        if (card_place_equal(dir_entry.entry_place, last_place))
            break;
        last_place = dir_entry.entry_place;
        if (dir_entry.attributes & attr_directory) {
            // The entry goes first: a cut part way then leaves lost
            // clusters, never a directory that names freed ones.
            const fat16_dir_entry_struct below = dir_entry;
            dir_entry.cluster = 0;
            fat16_delete_file(fs, &dir_entry);
            free_tree_below(below.cluster);
            fat16_free_clusters(fs, below.cluster);
        } else {
            fat16_delete_file(fs, &dir_entry);
        }
        fat16_reset_dir(dd);
    }
    fat16_reset_dir(dd);
}

char rootDirectory_files_stream(int reset)
{
    if (reset) {
        fat16_reset_dir(dd);
        return 0;
    }
    if (idx == 0) {
        if (!fat16_read_dir(dd, &dir_entry))
            return 0;
    }
    const char c = dir_entry.long_name[idx];
    if (c == 0) {
        idx = 0;
        return ',';
    }
    ++idx;
    return c;
}

int rootDirectory_files(char* buf, int len)
{
    fat16_reset_dir(dd);
    int names = 0;
    while (fat16_read_dir(dd, &dir_entry)) {
        for (int i = 0;; ++i) {
            const char c = dir_entry.long_name[i] != 0 ? dir_entry.long_name[i] : ',';
            *buf++ = c;
            if (--len == 1) {
                *buf = 0;
                return 1;
            }
            if (c == ',')
                break;
        }
        ++names;
    }
    *buf = 0;
    return names;
}

uint8_t print_disk_info(const fat16_fs_struct* disk_fs)
{
    sd_raw_info info;
    if (disk_fs == nullptr || !sd_raw_get_info(&info))
        return 0;
    rprintf("manuf:  0x%02x\n\r", static_cast<unsigned>(info.manufacturer));
    rprintf("oem:    %s\n\r", reinterpret_cast<const char*>(info.oem));
    rprintf("prod:   %s\n\r", reinterpret_cast<const char*>(info.product));
    rprintf("rev:    %02x\n\r", static_cast<unsigned>(info.revision));
    rprintf("serial: 0x%08lx\n\r", static_cast<unsigned>(info.serial));
    rprintf("date:   %02d/%02d\n\r", static_cast<int>(info.manufacturing_month),
            static_cast<int>(info.manufacturing_year));
    rprintf("size:   %ld\n\r", static_cast<unsigned>(info.capacity));
    rprintf("copy:   %d\n\r", static_cast<int>(info.flag_copy));
    rprintf("wr.pr.: %d/%d\n\r", static_cast<int>(info.flag_write_protect_temp),
            static_cast<int>(info.flag_write_protect));
    rprintf("format: %d\n\r", static_cast<int>(info.format));
    // A FAT that cannot be read gives no free count, rather than 0.
    uint32_t free_bytes;
    if (!fat16_count_fs_free(disk_fs, &free_bytes))
        return 0;
    rprintf("free:   %ld/%ld\n\r", static_cast<unsigned>(free_bytes),
            static_cast<unsigned>(fat16_get_fs_size(disk_fs)));
    return 1;
}

void root_disk_info()
{
    print_disk_info(fs);
}
