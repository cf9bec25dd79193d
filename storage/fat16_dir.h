// FAT16 and FAT32 directory reading (the fat16_* names serve both; FAT32's
// root directory is a cluster chain like a sub-directory's).
//
// Finds entry n of the root directory or of a sub-directory and assembles
// it from its long-name slots and its 8.3 slot; lists directories through
// handles, resolves paths and finds entries by name. Reads the card only
// through the partition's interval read, one 32-byte slot per callback. A
// handle remembers where its last entry began, so that a listing or a
// lookup goes through the directory once instead of once per entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/fat16_volume.h"

constexpr uint8_t fat16_long_name_size = 32;  // 31 characters and the NUL

struct fat16_dir_entry_struct {
    char long_name[fat16_long_name_size];
    uint8_t attributes;
    uint32_t cluster;
    uint32_t file_size;
    card_place entry_place;  // first slot of the entry's run; block 0: no slot
    // The run as found on the card (0 when not read from the card): its
    // number of slots and the place of its 8.3 slot. Rewrites use them
    // so that they never touch a neighbouring entry.
    uint8_t entry_slots;
    // FAT date and time of the entry's making: as found on the card, or the
    // stamp (fat16_date.h) of its creation.
    uint16_t create_date;
    uint16_t create_time;
    card_place short_place;
};

struct fat16_dir_struct {
    fat16_fs_struct* fs;
    fat16_dir_entry_struct dir_entry;
    uint16_t entry_next;
    // Where the search for entry entry_next (when not 0) takes up again,
    // entry_next - 1 entries counted before it: the 8.3 slot of entry
    // entry_next - 1 (its first slot when its run broke off) and, in a
    // sub-directory, the number of clusters of the chain before the one
    // holding it. Used only while the card state (fat16_card_state) is the
    // one it was found in.
    card_place cursor_place;
    uint32_t cursor_clusters;
    uint32_t cursor_state;
};

struct fat16_read_callback_arg {
    uint16_t entry_cur;
    uint16_t entry_num;
    card_place entry_place;  // block 0: not found yet
    uint8_t byte_count;
    uint32_t entry_cluster;  // cluster holding the first slot (0 in the root)
    // FAT32: a slot starting with 0 ends the directory (nothing follows it
    // on a volume a PC wrote); the search stops there, with `ended` set.
    uint8_t stop_at_end;
    uint8_t ended;
};

// Directory slot layout.
constexpr uint8_t dir_slot_size = 32;
constexpr uint8_t dir_name = 0;
constexpr uint8_t dir_name_length = 8;
constexpr uint8_t dir_extension = 8;
constexpr uint8_t dir_extension_length = 3;
constexpr uint8_t dir_attributes = 11;
constexpr uint8_t dir_cluster_high = 20;  // FAT32: high half of the first cluster
constexpr uint8_t dir_first_cluster = 26;
constexpr uint8_t dir_file_size = 28;
static_assert(dir_extension == dir_name + dir_name_length, "extension follows the name");
static_assert(dir_attributes == dir_extension + dir_extension_length, "attributes follow the extension");
static_assert(dir_file_size + 4 == dir_slot_size, "size is the slot's last field");

// Long-name slot layout: sequence byte, 13 characters in three groups.
constexpr uint8_t lfn_sequence = 0;
constexpr uint8_t lfn_chars_1 = 1;  // characters 1 to 5
constexpr uint8_t lfn_type = 12;
constexpr uint8_t lfn_checksum = 13;
constexpr uint8_t lfn_chars_2 = 14;  // characters 6 to 11
constexpr uint8_t lfn_first_cluster = 26;
constexpr uint8_t lfn_chars_3 = 28;  // characters 12 and 13
constexpr uint8_t lfn_chars_per_slot = 13;
constexpr uint8_t lfn_last_flag = 0x40;
constexpr uint8_t lfn_ordinal_mask = 0x3F;
static_assert(lfn_chars_1 + 2 * 5 == dir_attributes, "first group ends at the attribute byte");
static_assert(lfn_chars_2 + 2 * 6 == lfn_first_cluster, "second group ends at the cluster field");
static_assert(lfn_chars_3 + 2 * 2 == dir_slot_size, "third group ends the slot");

constexpr uint8_t slot_free = 0x00;
constexpr uint8_t slot_deleted = 0xE5;
constexpr uint8_t attr_long_name = 0x0F;
constexpr uint8_t attr_volume_label = 0x08;
constexpr uint8_t attr_directory = 0x10;
// 8.3 slot byte 12: the base and the extension are shown in lower case.
constexpr uint8_t dir_case_flags = 12;
constexpr uint8_t case_lower_base = 0x08;
constexpr uint8_t case_lower_extension = 0x10;
// A run is at most 63 long-name slots and the 8.3 slot.
constexpr uint8_t dir_max_run_slots = 64;

// Set by fat16_read_dir when it gave no entry because the card could not be
// read (a directory's end leaves it 0): a lookup that meets it has not
// learnt whether the name is there.
extern uint8_t fat16_read_failed;
// The 11 name bytes of the 8.3 slot of the entry fat16_read_dir gave last.
extern uint8_t fat16_read_short_name[11];

// Names as FAT compares them: ASCII letters without regard to case.
uint8_t fat16_names_equal(const char* a, const char* b, size_t length);

// Offsets of the 13 characters of a long-name slot.
extern const uint8_t lfn_char_offsets[lfn_chars_per_slot];

// A handle on the directory of dir_entry (the root: cluster 0), reading from
// its first entry; null for a null argument, an entry that is no directory,
// or no memory.
fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
// Releases the handle; null is ignored.
void fat16_close_dir(fat16_dir_struct* dd);
// 1 with the handle's next entry in *dir_entry; 0 at the directory's end or
// on a read failure (the handle then starts again from the first entry).
uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry);
// 1 when the handle will read from the first entry again; 0 for null.
uint8_t fat16_reset_dir(fat16_dir_struct* dd);
// 1 with the entry of an absolute path ("/" the root) in *dir_entry; 0 when
// an element is missing, a middle one is no directory, or a read fails.
uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path, fat16_dir_entry_struct* dir_entry);
// 1 with the entry named `name` in *dir_entry (the handle reset); 0 when the
// rest of the directory from the handle's position does not hold it.
uint8_t find_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name,
                         fat16_dir_entry_struct* dir_entry);

// 1 with entry entry_num of the root (or of a sub-directory) in *dir_entry,
// searched from the first slot; 0 when there is no such entry or a read fails.
uint8_t fat16_read_root_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_read_sub_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, const fat16_dir_entry_struct* parent,
                                 fat16_dir_entry_struct* dir_entry);
// Interval-read callbacks of the search and of the read pass: 1 asks for the
// next slot, 0 stops (entry found, run complete or broken off).
uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, card_place place, void* p);
uint8_t fat16_dir_entry_read_callback(uint8_t* buffer, card_place place, void* p);
// Takes one slot into *dir_entry: 1 for a long-name slot, 2 for the 8.3
// slot that completes the entry, 0 for a free slot or a null argument.
uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry);
// 1 with the place of the slot after the one at `place` in the directory
// that holds it in *next (following the chain in the data region; block 0
// at the directory's end); 0 when the FAT could not be read.
uint8_t fat16_next_slot_place(const fat16_fs_struct* fs, card_place place, card_place* next);
