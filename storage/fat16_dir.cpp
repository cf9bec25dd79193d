// FAT16 directory reading.
//
// Owns directory handles. Calls the partition's interval read (one 32-byte
// slot per callback) and the chain following of the volume layer. Hands up
// entry n of a directory, listings, path resolution and lookup by name. A
// run of long-name slots is read slot by slot up to its 8.3 slot, following
// the cluster chain where a sub-directory run crosses a cluster border.
// A handle's next entry n + 1 is searched from the 8.3 slot of entry n, with
// n entries counted: where a search from the directory's first slot would
// stand there, as long as nothing was written to the card in between.
#include "storage/fat16_dir.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/fat16_date.h"
#include "storage/le.h"

const uint8_t lfn_char_offsets[lfn_chars_per_slot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
uint8_t fat16_read_failed = 0;
uint8_t fat16_read_short_name[11] = {};

uint8_t fat16_names_equal(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return 0;
        if (x == 0)
            break;
    }
    return 1;
}

namespace {

// The read pass over one entry's run.
struct run_read_arg {
    fat16_dir_entry_struct* dir_entry;
    uint8_t slots;  // slots taken in so far
    uint8_t done;   // 1: the 8.3 slot completed the entry; 2: the run broke off
};

uint8_t slot_is_free(const uint8_t* slot)
{
    return slot[0] == slot_free || slot[0] == slot_deleted;
}

card_place root_dir_end(const fat16_fs_struct* fs)
{
    return fs->header.cluster_zero;
}

uint8_t read_run_callback(uint8_t* buffer, card_place place, void* p)
{
    run_read_arg* arg = static_cast<run_read_arg*>(p);
    if (slot_is_free(buffer)) {
        arg->done = 2;
        return 0;
    }
    if (arg->dir_entry->entry_place.block == 0)
        arg->dir_entry->entry_place = place;
    ++arg->slots;
    const uint8_t kind = fat16_interpret_dir_entry(arg->dir_entry, buffer);
    if (kind == 2) {
        arg->dir_entry->short_place = place;
        arg->done = 1;
        memcpy(fat16_read_short_name, buffer, sizeof fat16_read_short_name);
        return 0;
    }
    if (kind == 0) {
        arg->done = 2;
        return 0;
    }
    return 1;
}

// The read pass: the run from its first slot up to its 8.3 slot. Counts
// in *borders the cluster borders the run crosses.
uint8_t read_run(const fat16_fs_struct* fs, card_place first_slot, fat16_dir_entry_struct* dir_entry, uint32_t* borders)
{
    memset(dir_entry, 0, sizeof(*dir_entry));
    run_read_arg arg{dir_entry, 0, 0};
    uint8_t slot[dir_slot_size];
    card_place place = first_slot;
    while (place.block != 0 && arg.done == 0 && arg.slots < dir_max_run_slots) {
        if (!fs->partition->device_read_interval(place.block, place.at, slot, dir_slot_size, dir_slot_size,
                                                 fat16_dir_entry_read_callback, &arg)) {
            fat16_read_failed = 1;
            return 0;
        }
        if (arg.done == 0) {
            card_place next;
            if (!fat16_next_slot_place(fs, place, &next)) {
                fat16_read_failed = 1;
                return 0;
            }
            uint32_t within;
            if (next.block != 0 && fat16_in_data_region(fs, next) &&
                (fat16_cluster_of_place(fs, next, &within), within == 0))
                ++*borders;
            place = next;
        }
    }
    if (arg.done == 1)
        dir_entry->entry_slots = arg.slots;
    if (!fs->header.fat32)
        dir_entry->cluster &= 0xFFFF;
    return dir_entry->long_name[0] != 0;
}

char name_char(uint8_t c, uint8_t lower)
{
    return static_cast<char>(lower && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

void start_search(fat16_read_callback_arg* arg, uint16_t entry_num)
{
    arg->entry_cur = 0;
    arg->entry_num = entry_num;
    arg->entry_place = card_place{0, 0};
    arg->byte_count = 0;
    arg->entry_cluster = 0;
    arg->stop_at_end = 0;
    arg->ended = 0;
}

}  // namespace

uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry)
{
    if (dir_entry == nullptr || raw_entry == nullptr || raw_entry[0] == 0)
        return 0;

    if (raw_entry[dir_attributes] == attr_long_name) {
        const uint8_t ordinal = raw_entry[lfn_sequence] & lfn_ordinal_mask;
        // Only characters that fit the name buffer with its NUL are taken.
        if (ordinal >= 1 && lfn_chars_per_slot * ordinal < fat16_long_name_size) {
            char* to = dir_entry->long_name + lfn_chars_per_slot * (ordinal - 1);
            for (uint8_t i = 0; i < lfn_chars_per_slot; ++i)
                to[i] = static_cast<char>(raw_entry[lfn_char_offsets[i]]);
        }
        return 1;
    }

    if (dir_entry->long_name[0] == 0) {
        // The case flags say which part a PC shows in lower case.
        const uint8_t flags = raw_entry[dir_case_flags];
        uint8_t n = 0;
        for (uint8_t i = 0; i < dir_name_length && raw_entry[dir_name + i] != ' '; ++i)
            dir_entry->long_name[n++] = name_char(raw_entry[dir_name + i], flags & case_lower_base);
        if (raw_entry[dir_extension] != ' ') {
            dir_entry->long_name[n++] = '.';
            for (uint8_t i = 0; i < dir_extension_length && raw_entry[dir_extension + i] != ' '; ++i)
                dir_entry->long_name[n++] = name_char(raw_entry[dir_extension + i], flags & case_lower_extension);
        }
        dir_entry->long_name[n] = 0;
    }
    dir_entry->attributes = raw_entry[dir_attributes];
    // The high half is 0 on FAT16 volumes as this stack writes them; the
    // reader drops it there (read_run), since FAT16 keeps other data in it.
    dir_entry->cluster = le16_load(raw_entry + dir_first_cluster) |
                         (static_cast<uint32_t>(le16_load(raw_entry + dir_cluster_high)) << 16);
    dir_entry->file_size = le32_load(raw_entry + dir_file_size);
    fat16_load_dates(dir_entry, raw_entry);
    return 2;
}

uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, card_place place, void* p)
{
    fat16_read_callback_arg* arg = static_cast<fat16_read_callback_arg*>(p);
    if (buffer[0] == slot_free && arg->stop_at_end) {
        arg->ended = 1;
        return 0;
    }
    if (slot_is_free(buffer))
        return 1;
    if (arg->entry_cur == arg->entry_num) {
        arg->entry_place = place;
        const uint16_t run =
            buffer[dir_attributes] == attr_long_name
                ? static_cast<uint16_t>(((buffer[lfn_sequence] & lfn_ordinal_mask) + 1) * dir_slot_size)
                : dir_slot_size;
        arg->byte_count = static_cast<uint8_t>(run);  // informational; the read pass follows the slots
        return 0;
    }
    if (buffer[dir_attributes] != attr_long_name)
        ++arg->entry_cur;
    return 1;
}

uint8_t fat16_dir_entry_read_callback(uint8_t* buffer, card_place place, void* p)
{
    return read_run_callback(buffer, place, p);
}

namespace {

// Where a search for an entry starts and where it found the entry.
struct dir_position {
    card_place place;   // a slot; block 0: the directory's first slot
    uint32_t clusters;  // sub-directory clusters before the one holding it
    uint16_t counted;   // entries before the slot
};

// The search pass: the first slot of entry entry_num, searching from `at`
// through the root directory's one region, or through a sub-directory
// cluster by cluster along its chain.
uint8_t seek_entry(const fat16_fs_struct* fs, uint16_t entry_num, const fat16_dir_entry_struct* dir, dir_position* at)
{
    fat16_read_callback_arg arg;
    start_search(&arg, entry_num);
    arg.entry_cur = at->counted;
    arg.stop_at_end = fs->header.fat32;
    uint8_t slot[dir_slot_size];
    uint32_t cluster = fat16_dir_cluster(fs, dir->cluster);
    const uint8_t root = cluster == 0;
    card_place place = at->place;
    uint32_t index = 0;
    if (place.block != 0 && !root) {
        uint32_t within;
        cluster = fat16_cluster_of_place(fs, place, &within);
        index = at->clusters;
    }
    // A chain holds each cluster once; more steps mean a loop.
    const uint32_t limit = fs->header.fat_size / 2;
    while (root || (fat16_cluster_valid(fs, cluster) && index < limit)) {
        arg.entry_cluster = cluster;
        const card_place start = root ? card_place{fs->header.root_dir_block, 0} : fat16_cluster_place(fs, cluster);
        const card_place end = root ? root_dir_end(fs) : card_place_after(start, fs->header.cluster_size);
        if (card_place_before(place, start))
            place = start;
        // Interval reads take 16-bit lengths: whole slots, in runs.
        while (card_place_before(place, end) && card_place_distance(place, end) >= dir_slot_size &&
               arg.entry_place.block == 0 && !arg.ended) {
            const uint32_t left = card_place_distance(place, end);
            const uint16_t run = static_cast<uint16_t>(left > 65504 ? 65504 : left - left % dir_slot_size);
            if (!fs->partition->device_read_interval(place.block, place.at, slot, dir_slot_size, run,
                                                     fat16_dir_entry_seek_callback, &arg)) {
                fat16_read_failed = 1;
                return 0;
            }
            place = card_place_after(place, run);
        }
        if (arg.entry_place.block != 0) {
            at->place = arg.entry_place;
            at->clusters = index;
            return 1;
        }
        if (root || arg.ended)
            return 0;
        // A FAT that cannot be read is no end of the directory.
        if (!fat16_next_cluster(fs, cluster, &cluster)) {
            fat16_read_failed = 1;
            return 0;
        }
        ++index;
        place = card_place{0, 0};  // the next cluster is searched from its start
    }
    return 0;
}

}  // namespace

uint8_t fat16_read_root_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr)
        return 0;
    const fat16_dir_entry_struct root{};
    dir_position at{{0, 0}, 0, 0};
    if (!seek_entry(fs, entry_num, &root, &at))
        return 0;
    return read_run(fs, at.place, dir_entry, &at.clusters);
}

uint8_t fat16_read_sub_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, const fat16_dir_entry_struct* parent,
                                 fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || parent == nullptr || dir_entry == nullptr || !(parent->attributes & attr_directory))
        return 0;
    dir_position at{{0, 0}, 0, 0};
    if (!seek_entry(fs, entry_num, parent, &at))
        return 0;
    return read_run(fs, at.place, dir_entry, &at.clusters);
}

fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr || !(dir_entry->attributes & attr_directory))
        return nullptr;
    fat16_dir_struct* dd = static_cast<fat16_dir_struct*>(malloc(sizeof(fat16_dir_struct)));
    if (dd == nullptr)
        return nullptr;
    dd->fs = fs;
    memcpy(&dd->dir_entry, dir_entry, sizeof(*dir_entry));
    dd->entry_next = 0;
    dd->cursor_place = card_place{0, 0};
    dd->cursor_clusters = 0;
    dd->cursor_state = 0;
    return dd;
}

void fat16_close_dir(fat16_dir_struct* dd)
{
    free(dd);
}

uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry)
{
    fat16_read_failed = 0;
    if (dd == nullptr || dir_entry == nullptr)
        return 0;
    const fat16_fs_struct* fs = dd->fs;
    if (fs == nullptr || (dd->dir_entry.cluster != 0 && !(dd->dir_entry.attributes & attr_directory)))
        return 0;
    const uint32_t state = fat16_card_state(fs);
    dir_position at{{0, 0}, 0, 0};
    if (dd->entry_next != 0 && dd->cursor_state == state) {
        at.place = dd->cursor_place;
        at.clusters = dd->cursor_clusters;
        at.counted = static_cast<uint16_t>(dd->entry_next - 1);
    }
    if (!seek_entry(fs, dd->entry_next, &dd->dir_entry, &at)) {
        dd->entry_next = 0;
        return 0;
    }
    uint32_t borders = 0;
    if (!read_run(fs, at.place, dir_entry, &borders)) {
        dd->entry_next = 0;
        return 0;
    }
    ++dd->entry_next;
    // A run read up to its 8.3 slot holds only long-name slots before it, so
    // that slot is the one a search counts for this entry: the next search
    // takes up there. A run that broke off is searched through again.
    if (dir_entry->entry_slots != 0) {
        at.place = dir_entry->short_place;
        at.clusters += borders;
    }
    dd->cursor_place = at.place;
    dd->cursor_clusters = at.clusters;
    dd->cursor_state = state;
    return 1;
}

uint8_t fat16_reset_dir(fat16_dir_struct* dd)
{
    if (dd == nullptr)
        return 0;
    dd->entry_next = 0;
    return 1;
}

uint8_t find_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name, fat16_dir_entry_struct* dir_entry)
{
    (void)fs;
    if (name == nullptr)
        return 0;
    while (fat16_read_dir(dd, dir_entry)) {
        if (fat16_names_equal(dir_entry->long_name, name, SIZE_MAX)) {
            fat16_reset_dir(dd);
            return 1;
        }
    }
    return 0;
}

uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path, fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || path == nullptr || dir_entry == nullptr || path[0] == 0)
        return 0;
    if (path[0] == '/')
        ++path;
    memset(dir_entry, 0, sizeof(*dir_entry));
    dir_entry->attributes = attr_directory;
    if (path[0] == 0)
        return 1;

    while (1) {
        fat16_dir_struct* dd = fat16_open_dir(fs, dir_entry);
        if (dd == nullptr)
            return 0;
        const char* end = strchr(path, '/');
        const size_t length = end == nullptr ? strlen(path) : static_cast<size_t>(end - path);
        uint8_t found = 0;
        while (fat16_read_dir(dd, dir_entry)) {
            if (strlen(dir_entry->long_name) == length && fat16_names_equal(dir_entry->long_name, path, length)) {
                found = 1;
                break;
            }
        }
        fat16_close_dir(dd);
        if (!found)
            return 0;
        if (end == nullptr)
            return 1;
        if (!(dir_entry->attributes & attr_directory))
            return 0;
        path = end + 1;
    }
}

uint8_t fat16_next_slot_place(const fat16_fs_struct* fs, card_place place, card_place* next)
{
    *next = card_place_after(place, dir_slot_size);
    if (!fat16_in_data_region(fs, place)) {
        if (!card_place_before(*next, root_dir_end(fs)))
            *next = card_place{0, 0};
        return 1;
    }
    uint32_t within;
    const uint32_t cluster = fat16_cluster_of_place(fs, place, &within);
    if (within + dir_slot_size < fs->header.cluster_size)
        return 1;
    uint32_t following;
    if (!fat16_next_cluster(fs, cluster, &following))
        return 0;
    *next = following == 0 ? card_place{0, 0} : fat16_cluster_place(fs, following);
    return 1;
}
