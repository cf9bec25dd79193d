// FAT16 directory entry writing, file creation and deletion.
//
// Writes an entry's run (long-name slots, then its 8.3 slot), finds room for
// a new run, and marks a run deleted. Calls the partition's device functions
// and the chain operations of the volume layer. An entry read from the card
// remembers the run it occupies; a rewrite that would not fit that run
// updates the 8.3 slot in place instead, so no neighbouring slot is touched.
#include "storage/fat16_entry.h"

#include <cstdint>
#include <cstring>

#include "storage/fat16_date.h"
#include "storage/le.h"

uint16_t fat16_stamp_date = fat16_unknown_date;
uint16_t fat16_stamp_time = fat16_unknown_time;

namespace {

constexpr uint8_t short_name_length = 11;
constexpr uint8_t max_long_slots = 3;       // a name of 31 characters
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
    le16_store(slot + dir_first_cluster, dir_entry->cluster);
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
    if (!ref_read(fs->partition, ref_offset(dir_entry->short_place), slot, dir_slot_size))
        return 0;
    fat16_store_dates(dir_entry, slot);
    slot[dir_attributes] = dir_entry->attributes;
    le16_store(slot + dir_first_cluster, dir_entry->cluster);
    le32_store(slot + dir_file_size, dir_entry->file_size);
    return ref_write(fs->partition, ref_offset(dir_entry->short_place), slot, dir_slot_size);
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

// Looks for count free slots in a row in [start, end), going on with the
// run of free slots (*run_start, *run) that ended the part before start: 1
// when found, 0 when not yet, 2 when a slot could not be read.
uint8_t find_free_run(const fat16_fs_struct* fs, uint32_t start, uint32_t end, uint8_t count, uint32_t* found,
                      uint32_t& run_start, uint8_t& run)
{
    for (uint32_t offset = start; offset + dir_slot_size <= end; offset += dir_slot_size) {
        uint8_t first;
        if (!ref_read(fs->partition, offset, &first, 1))
            return 2;
        if (!slot_first_byte_free(first)) {
            run = 0;
            continue;
        }
        if (run == 0)
            run_start = offset;
        if (++run == count) {
            *found = run_start;
            return 1;
        }
    }
    return 0;
}

// Zeroes a cluster newly added to a directory, so its old contents are not
// read as entries.
uint8_t clear_cluster(const fat16_fs_struct* fs, uint16_t cluster)
{
    uint8_t zero[dir_slot_size];
    memset(zero, 0, sizeof(zero));
    const uint32_t start = fat16_cluster_offset(fs, cluster);
    for (uint32_t at = 0; at < fs->header.cluster_size; at += dir_slot_size) {
        if (!ref_write(fs->partition, start + at, zero, dir_slot_size))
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
    if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_place.block == 0)
        return 0;
    fat16_date_rewritten_entry(dir_entry);
    const uint8_t length = name_length(dir_entry);
    const uint8_t long_slots = long_slots_for(length);
    // The run's slots along the directory (a run may cross a cluster border).
    uint32_t slots[max_long_slots + 1];
    slots[0] = ref_offset(dir_entry->entry_place);
    for (uint8_t k = 1; k <= long_slots; ++k) {
        slots[k] = fat16_next_slot_offset(fs, slots[k - 1]);
        if (slots[k] == 0)
            return 0;
    }
    const uint32_t short_offset = slots[long_slots];

    // A run on the card that the name would not fill exactly (an 8.3-only
    // entry, a name read back shorter than stored, a run crossing a cluster
    // border): only its 8.3 slot's fields change.
    if (dir_entry->entry_slots != 0 && (dir_entry->entry_slots != long_slots + 1 ||
                                        !card_place_equal(dir_entry->short_place, ref_place(short_offset))))
        return update_short_slot(fs, dir_entry);

    uint8_t slot[dir_slot_size];
    build_short_slot(dir_entry, slot);
    if (!ref_write(fs->partition, short_offset, slot, dir_slot_size))
        return 0;
    const uint8_t checksum = fat16_short_name_checksum(slot);
    for (uint8_t k = long_slots; k >= 1; --k) {
        build_long_slot(dir_entry, k, long_slots, checksum, slot);
        ref_write(fs->partition, slots[long_slots - k], slot, dir_slot_size);
    }
    dir_entry->entry_slots = static_cast<uint8_t>(long_slots + 1);
    dir_entry->short_place = ref_place(short_offset);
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

    uint32_t found = 0;
    uint32_t run_start = 0;
    uint8_t run_length = 0;
    if (parent->dir_entry.cluster == 0) {
        if (find_free_run(fs, fs->header.root_dir_offset, fs->header.cluster_zero_offset, needed, &found, run_start,
                          run_length) != 1)
            return 0;
    } else {
        uint16_t cluster = parent->dir_entry.cluster;
        uint16_t last = 0;
        uint32_t steps = fs->header.fat_size / 2;
        while (found == 0 && fat16_cluster_valid(fs, cluster) && steps-- > 0) {
            const uint32_t start = fat16_cluster_offset(fs, cluster);
            const uint8_t run =
                find_free_run(fs, start, start + fs->header.cluster_size, needed, &found, run_start, run_length);
            if (run == 2)
                return 0;  // a slot that could not be read may be free: the directory is not full
            if (run == 0)
                found = 0;
            last = cluster;
            cluster = fat16_get_next_cluster(fs, cluster);
        }
        if (found == 0) {
            if (last == 0)
                return 0;
            const uint16_t added = fat16_append_clusters(fs, last, 1);
            if (added == 0 || !clear_cluster(fs, added))
                return 0;
            // The free slots that end the last cluster begin the run.
            found = run_length != 0 ? run_start : fat16_cluster_offset(fs, added);
        }
    }
    dir_entry->entry_place = ref_place(found);
    fat16_date_new_entry(dir_entry);
    return fat16_write_dir_entry(fs, dir_entry);
}

uint8_t fat16_delete_file(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry)
{
    if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_place.block == 0)
        return 0;
    const uint8_t max_slots = dir_entry->entry_slots != 0 ? dir_entry->entry_slots : dir_max_run_slots;
    uint32_t offset = ref_offset(dir_entry->entry_place);
    for (uint8_t n = 0; n < max_slots && offset != 0; ++n) {
        uint8_t head[delete_head_length];
        if (!ref_read(fs->partition, offset, head, sizeof(head)))
            return 0;
        if (slot_first_byte_free(head[0]))
            return 0;  // the run is not where the entry says
        const uint8_t is_long = head[dir_attributes] == attr_long_name;
        head[0] = slot_deleted;
        if (!ref_write(fs->partition, offset, head, sizeof(head)))
            return 0;
        if (!is_long)
            break;
        offset = fat16_next_slot_offset(fs, offset);
    }
    // An empty file has no chain to free.
    if (dir_entry->cluster == 0)
        return 1;
    return fat16_free_clusters(fs, dir_entry->cluster);
}

uint8_t fat16_rename_short(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry, const char* short_name)
{
    if (fs == nullptr || dir_entry == nullptr || dir_entry->entry_slots == 0)
        return 0;
    const uint8_t deleted = slot_deleted;
    uint32_t offset = ref_offset(dir_entry->entry_place);
    for (uint8_t n = 1; n < dir_entry->entry_slots && offset != 0; ++n) {
        if (!ref_write(fs->partition, offset, &deleted, 1))
            return 0;
        offset = fat16_next_slot_offset(fs, offset);
    }
    return ref_write(fs->partition, ref_offset(dir_entry->short_place), reinterpret_cast<const uint8_t*>(short_name),
                     11);
}
