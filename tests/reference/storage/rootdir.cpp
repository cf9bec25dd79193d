// Root-directory layer.
//
// Owns the program-wide partition, volume, open root directory, scratch
// entry and the application's file handle. Calls the partition, FAT16 and
// card driver layers. Hands up mounting and name-based operations on the
// root directory; all lookups share the root directory's read position and
// leave it at the start.
#include "storage/rootdir.h"

#include <cstdio>
#include <cstring>

#include "board/rprintf.h"

partition_struct* partition = nullptr;
fat16_fs_struct* fs = nullptr;
fat16_dir_struct* dd = nullptr;
fat16_dir_entry_struct dir_entry = {};
fat16_file_struct* fd = nullptr;

namespace {
int idx = 0;
}

int openroot()
{
    partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
    if (partition == nullptr) {
        partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, -1);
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

int root_first_free_number(const char* prefix, const char* suffix, int last, const char* also, bool* also_seen)
{
    if (also != nullptr)
        *also_seen = root_file_exists(also) != 0;
    char name[fat16_long_name_size];
    for (int n = 0; n <= last; ++n) {
        std::snprintf(name, sizeof name, "%s%d%s", prefix, n, suffix);
        if (root_file_exists(name) == 0)
            return fat16_read_failed ? -2 : n;
    }
    return -1;
}

namespace {

constexpr int tree_depth_max = 8;

// Frees every chain below a sub-directory (not its own), listing each
// directory through a handle of its own, at most tree_depth_max levels deep.
void free_tree_below(const fat16_dir_entry_struct* dir, int depth)
{
    fat16_dir_struct* sub = fat16_open_dir(fs, dir);
    fat16_dir_entry_struct e;
    while (fat16_read_dir(sub, &e)) {
        if (std::strcmp(e.long_name, ".") == 0 || std::strcmp(e.long_name, "..") == 0 ||
            (e.attributes & attr_volume_label))
            continue;
        if ((e.attributes & attr_directory) && depth + 1 < tree_depth_max && fat16_cluster_valid(fs, e.cluster))
            free_tree_below(&e, depth + 1);
        fat16_free_clusters(fs, e.cluster);
    }
    fat16_close_dir(sub);
}

}  // namespace

void root_format()
{
    if (!fat16_reset_dir(dd))
        return;
    // Each deletion is followed by a new read from the first entry. An entry
    // that is still there after its deletion (the card refused the write)
    // ends the loop instead of being met for ever. The volume label stays.
    uint32_t last_offset = 0;
    while (fat16_read_dir(dd, &dir_entry)) {
        if (dir_entry.attributes & attr_volume_label)
            continue;
        if (ref_offset(dir_entry.entry_place) == last_offset)
            break;
        last_offset = ref_offset(dir_entry.entry_place);
        if (dir_entry.attributes & attr_directory) {
            // The entry goes first: a cut part way then leaves lost
            // clusters, never a directory that names freed ones.
            const fat16_dir_entry_struct below = dir_entry;
            dir_entry.cluster = 0;
            fat16_delete_file(fs, &dir_entry);
            free_tree_below(&below, 0);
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
    rprintf("free:   %ld/%ld\n\r", static_cast<unsigned>(fat16_get_fs_free(disk_fs)),
            static_cast<unsigned>(fat16_get_fs_size(disk_fs)));
    return 1;
}

void root_disk_info()
{
    print_disk_info(fs);
}
