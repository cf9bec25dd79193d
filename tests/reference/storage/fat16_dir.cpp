// FAT16 directory reading.
//
// Owns directory handles. Calls the partition's interval read (one 32-byte
// slot per callback) and the chain following of the volume layer. Hands up
// entry n of a directory, listings, path resolution and lookup by name. A
// run of long-name slots is read slot by slot up to its 8.3 slot, following
// the cluster chain where a sub-directory run crosses a cluster border.
#include "storage/fat16_dir.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/fat16_date.h"
#include "storage/le.h"

// Each offset points at the low byte of a two-byte character. The high byte is not read here, and
// the entry writer stores 0 in it, so names are handled as single bytes.
const uint8_t lfn_char_offsets[lfn_chars_per_slot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// Raised by the readers on a failed card read, but cleared only at the start of fat16_read_dir. A
// caller of fat16_read_root_dir_entry or fat16_read_sub_dir_entry must clear it first to tell a
// failure from "no such entry".
uint8_t fat16_read_failed = 0;
// Holds the raw, space-padded bytes, not the shown name. fat16_create_file compares against them
// to refuse an 8.3 name that is already taken.
uint8_t fat16_read_short_name[11] = {};

// Compares without regard to case, up to length characters or a common NUL. Passing SIZE_MAX
// therefore compares whole strings, while a shorter length lets b be a path component that ends in
// '/' instead of a NUL.
uint8_t fat16_names_equal(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const int x = toupper(static_cast<unsigned char>(a[i]));
        if (x != toupper(static_cast<unsigned char>(b[i])))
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

uint32_t root_dir_end(const fat16_fs_struct* fs)
{
    return fs->header.cluster_zero_offset;
}

uint8_t read_run_callback(uint8_t* buffer, card_place place, void* p)
{
    run_read_arg* arg = static_cast<run_read_arg*>(p);
    if (slot_is_free(buffer)) {
        arg->done = 2;
        return 0;
    }
    // Block 0 means "not set yet", which holds because read_run zeroes the entry. Only the first
    // slot of the run is recorded; a rewrite or a deletion starts there.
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

// The read pass: the run from its first slot up to its 8.3 slot.
uint8_t read_run(const fat16_fs_struct* fs, uint32_t first_slot, fat16_dir_entry_struct* dir_entry)
{
    // The zeroing matters beyond tidiness: it supplies the NUL behind the long-name pieces, and an
    // empty long_name tells fat16_interpret_dir_entry to build the name from the 8.3 slot.
    memset(dir_entry, 0, sizeof(*dir_entry));
    run_read_arg arg{dir_entry, 0, 0};
    uint8_t slot[dir_slot_size];
    uint32_t offset = first_slot;
    while (offset != 0 && arg.done == 0 && arg.slots < dir_max_run_slots) {
        // The length equals one slot, so the callback runs once per read and the loop itself picks
        // the next offset. That is what lets a run go on in a cluster elsewhere on the card.
        if (!ref_read_interval(fs->partition, offset, slot, dir_slot_size, dir_slot_size, fat16_dir_entry_read_callback,
                               &arg)) {
            fat16_read_failed = 1;
            return 0;
        }
        if (arg.done == 0)
            offset = fat16_next_slot_offset(fs, offset);
    }
    // entry_slots stays 0 unless the 8.3 slot was reached, and fat16_write_dir_entry takes 0 as
    // "no run on the card yet".
    if (arg.done == 1)
        dir_entry->entry_slots = arg.slots;
    return dir_entry->long_name[0] != 0;
}

void start_search(fat16_read_callback_arg* arg, uint16_t entry_num)
{
    arg->entry_cur = 0;
    arg->entry_num = entry_num;
    arg->entry_offset = 0;
    arg->byte_count = 0;
    arg->entry_cluster = 0;
}

}  // namespace

// Merges one raw slot into dir_entry. Returns 0 for an unusable slot, 1 for a long-name slot (more
// slots follow) and 2 for the 8.3 slot that completes the entry. Across a run, the same dir_entry
// must be passed for each slot.
uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry)
{
    if (dir_entry == nullptr || raw_entry == nullptr || raw_entry[0] == 0)
        return 0;

    if (raw_entry[dir_attributes] == attr_long_name) {
        // The mask drops the flag that marks the last piece: 0x42 gives ordinal 2, whose
        // characters go to positions 13 to 25. Each piece finds its own place, so the descending
        // order on the card does not matter. The size check passes 13 * 2 = 26 but not 13 * 3 =
        // 39.
        const uint8_t ordinal = raw_entry[lfn_sequence] & lfn_ordinal_mask;
        // Only characters that fit the name buffer with its NUL are taken.
        if (ordinal >= 1 && lfn_chars_per_slot * ordinal < fat16_long_name_size) {
            char* to = dir_entry->long_name + lfn_chars_per_slot * (ordinal - 1);
            for (uint8_t i = 0; i < lfn_chars_per_slot; ++i)
                to[i] = static_cast<char>(raw_entry[lfn_char_offsets[i]]);
        }
        return 1;
    }

    // No long-name piece was stored, so the name comes from the 8.3 fields without their padding.
    // "README  " and "TXT" with only case_lower_extension set become "README.txt". The longest
    // result is 8 + 1 + 3 characters and the NUL, well inside the buffer.
    if (dir_entry->long_name[0] == 0) {
        const uint8_t flags = raw_entry[dir_case_flags];
        auto shown = [](uint8_t c, bool lower) { return static_cast<char>(lower ? tolower(c) : c); };
        uint8_t n = 0;
        for (uint8_t i = 0; i < dir_name_length && raw_entry[dir_name + i] != ' '; ++i)
            dir_entry->long_name[n++] = shown(raw_entry[dir_name + i], flags & case_lower_base);
        if (raw_entry[dir_extension] != ' ') {
            dir_entry->long_name[n++] = '.';
            for (uint8_t i = 0; i < dir_extension_length && raw_entry[dir_extension + i] != ' '; ++i)
                dir_entry->long_name[n++] = shown(raw_entry[dir_extension + i], flags & case_lower_extension);
        }
        dir_entry->long_name[n] = 0;
    }
    dir_entry->attributes = raw_entry[dir_attributes];
    dir_entry->cluster = le16_load(raw_entry + dir_first_cluster);
    dir_entry->file_size = le32_load(raw_entry + dir_file_size);
    fat16_load_dates(dir_entry, raw_entry);
    return 2;
}

// Finds where entry entry_num begins. Only 8.3 slots advance entry_cur, so the first used slot
// after n of them is the start of entry n, be it a long-name slot or an 8.3 slot. Free and deleted
// slots are passed over without being counted.
uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, card_place place, void* p)
{
    fat16_read_callback_arg* arg = static_cast<fat16_read_callback_arg*>(p);
    if (slot_is_free(buffer))
        return 1;
    if (arg->entry_cur == arg->entry_num) {
        arg->entry_offset = ref_offset(place);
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

// Here p must point to a run_read_arg, not to the fat16_read_callback_arg the seek callback takes;
// the two are not interchangeable.
uint8_t fat16_dir_entry_read_callback(uint8_t* buffer, card_place place, void* p)
{
    return read_run_callback(buffer, place, p);
}

uint8_t fat16_read_root_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr)
        return 0;
    fat16_read_callback_arg arg;
    start_search(&arg, entry_num);
    uint8_t slot[dir_slot_size];
    uint32_t offset = fs->header.root_dir_offset;
    uint32_t left = root_dir_end(fs) - offset;
    // Interval reads take 16-bit lengths: whole slots, in runs.
    while (left >= dir_slot_size && arg.entry_offset == 0) {
        // 65504 is 2047 * 32, the largest whole number of slots that fits in 16 bits. A root of
        // 512 slots (16384 bytes) is covered in a single pass.
        const uint16_t run = static_cast<uint16_t>(left > 65504 ? 65504 : left - left % dir_slot_size);
        if (!ref_read_interval(fs->partition, offset, slot, dir_slot_size, run, fat16_dir_entry_seek_callback, &arg)) {
            fat16_read_failed = 1;
            return 0;
        }
        offset += run;
        left -= run;
    }
    if (arg.entry_offset == 0)
        return 0;
    return read_run(fs, arg.entry_offset, dir_entry);
}

uint8_t fat16_read_sub_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, const fat16_dir_entry_struct* parent,
                                 fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || parent == nullptr || dir_entry == nullptr || !(parent->attributes & attr_directory))
        return 0;
    fat16_read_callback_arg arg;
    // Set up once for the whole chain, not per cluster: entry_cur has to carry on counting from
    // one cluster into the next.
    start_search(&arg, entry_num);
    uint8_t slot[dir_slot_size];
    uint16_t cluster = parent->cluster;
    // A chain holds each cluster once; more steps mean a loop.
    uint32_t steps = fs->header.fat_size / 2;
    while (fat16_cluster_valid(fs, cluster) && steps-- > 0) {
        arg.entry_cluster = cluster;
        if (!ref_read_interval(fs->partition, fat16_cluster_offset(fs, cluster), slot, dir_slot_size,
                               fs->header.cluster_size, fat16_dir_entry_seek_callback, &arg)) {
            fat16_read_failed = 1;
            return 0;
        }
        if (arg.entry_offset != 0)
            return read_run(fs, arg.entry_offset, dir_entry);
        cluster = fat16_get_next_cluster(fs, cluster);
    }
    return 0;
}

fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr || !(dir_entry->attributes & attr_directory))
        return nullptr;
    fat16_dir_struct* dd = static_cast<fat16_dir_struct*>(malloc(sizeof(fat16_dir_struct)));
    if (dd == nullptr)
        return nullptr;
    dd->fs = fs;
    // The entry is copied, so the caller may reuse its own at once. fat16_get_dir_entry_of_path
    // relies on this when it reads into the very entry it opened. The handle must be released with
    // fat16_close_dir.
    memcpy(&dd->dir_entry, dir_entry, sizeof(*dir_entry));
    dd->entry_next = 0;
    return dd;
}

void fat16_close_dir(fat16_dir_struct* dd)
{
    free(dd);
}

// Gives the next entry and advances the handle. The position is an entry number, not a card
// offset, so each call counts from the directory's start again, and deleting an entry already
// listed shifts the later ones down by one.
uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry)
{
    fat16_read_failed = 0;
    if (dd == nullptr || dir_entry == nullptr)
        return 0;
    // Cluster 0 stands for the root, which lies outside the cluster area. This also serves a ".."
    // entry whose parent is the root, since FAT stores 0 there.
    const uint8_t ok = dd->dir_entry.cluster == 0
                           ? fat16_read_root_dir_entry(dd->fs, dd->entry_next, dir_entry)
                           : fat16_read_sub_dir_entry(dd->fs, dd->entry_next, &dd->dir_entry, dir_entry);
    if (!ok) {
        // Both the end and a failed read rewind the handle, so the next call starts over with
        // entry 0; fat16_read_failed tells the two apart.
        dd->entry_next = 0;
        return 0;
    }
    ++dd->entry_next;
    return 1;
}

uint8_t fat16_reset_dir(fat16_dir_struct* dd)
{
    if (dd == nullptr)
        return 0;
    dd->entry_next = 0;
    return 1;
}

// Searches from the handle's current position, so the whole directory is covered only with a fresh
// or rewound handle. The handle is back at entry 0 afterwards, found or not, and dir_entry is
// overwritten in either case.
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
    // The root has no slot of its own, so it is made up: a directory with cluster 0, which
    // fat16_read_dir takes as the root. For "/logs/a.txt" the loop then finds "logs" in it, opens
    // that and finds "a.txt".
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
            // The length test is needed because the bounded comparison alone would accept "logs"
            // for the component "log".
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

uint32_t fat16_next_slot_offset(const fat16_fs_struct* fs, uint32_t offset)
{
    const uint32_t next = offset + dir_slot_size;
    if (offset < fs->header.cluster_zero_offset)
        return next < root_dir_end(fs) ? next : 0;
    const uint32_t rel = next - fs->header.cluster_zero_offset;
    if (rel % fs->header.cluster_size != 0)
        return next;
    // Reached only when next lies on a cluster border, so rel - 1 falls back into the cluster that
    // holds offset. With 2048-byte clusters, the last slot of cluster 2 gives rel 2048, and 2047 /
    // 2048 + 2 is 2; without the - 1 it would be 3.
    const uint16_t cluster = static_cast<uint16_t>((rel - 1) / fs->header.cluster_size + 2);
    const uint16_t following = fat16_get_next_cluster(fs, cluster);
    return following == 0 ? 0 : fat16_cluster_offset(fs, following);
}
