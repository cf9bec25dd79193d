// FAT16 directory reading.
//
// Finds entry n of the root directory or of a sub-directory and assembles
// it from its long-name slots and its 8.3 slot; lists directories through
// handles, resolves paths and finds entries by name. Reads the card only
// through the partition's interval read, one 32-byte slot per callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/fat16_volume.h"

constexpr uint8_t fat16_long_name_size = 32;  // 31 characters and the NUL

struct fat16_dir_entry_struct {
    char long_name[fat16_long_name_size];
    uint8_t attributes;
    uint16_t cluster;
    uint32_t file_size;
    card_place entry_place;  // first slot of the entry's run; block 0: no slot
    // The run as found on the card (0 when not read from the card): its
    // number of slots and the card offset of its 8.3 slot. Rewrites use them
    // so that they never touch a neighbouring entry.
    uint8_t entry_slots;
    // FAT date and time of the entry's making (storage/fat16_date.h).
    uint16_t create_date;
    uint16_t create_time;
    card_place short_place;
};

struct fat16_dir_struct {
    fat16_fs_struct* fs;
    fat16_dir_entry_struct dir_entry;
    uint16_t entry_next;
};

struct fat16_read_callback_arg {
    uint16_t entry_cur;
    uint16_t entry_num;
    uint32_t entry_offset;
    uint8_t byte_count;
    uint16_t entry_cluster;  // cluster holding the first slot (0 in the root)
};

// Directory slot layout.
constexpr uint8_t dir_slot_size = 32;
constexpr uint8_t dir_name = 0;
constexpr uint8_t dir_name_length = 8;
constexpr uint8_t dir_extension = 8;
constexpr uint8_t dir_extension_length = 3;
constexpr uint8_t dir_attributes = 11;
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
constexpr uint8_t dir_case_flags = 12;
constexpr uint8_t case_lower_base = 0x08;
constexpr uint8_t case_lower_extension = 0x10;
// A run is at most 63 long-name slots and the 8.3 slot.
constexpr uint8_t dir_max_run_slots = 64;

// 1 when the last fat16_read_dir gave nothing because the card could not be read.
extern uint8_t fat16_read_failed;
// The 8.3 name bytes of the entry fat16_read_dir gave last.
extern uint8_t fat16_read_short_name[11];
uint8_t fat16_names_equal(const char* a, const char* b, size_t length);

// Offsets of the 13 characters of a long-name slot.
extern const uint8_t lfn_char_offsets[lfn_chars_per_slot];

fat16_dir_struct* fat16_open_dir(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
void fat16_close_dir(fat16_dir_struct* dd);
uint8_t fat16_read_dir(fat16_dir_struct* dd, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_reset_dir(fat16_dir_struct* dd);
uint8_t fat16_get_dir_entry_of_path(fat16_fs_struct* fs, const char* path, fat16_dir_entry_struct* dir_entry);
uint8_t find_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name,
                         fat16_dir_entry_struct* dir_entry);

uint8_t fat16_read_root_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_read_sub_dir_entry(const fat16_fs_struct* fs, uint16_t entry_num, const fat16_dir_entry_struct* parent,
                                 fat16_dir_entry_struct* dir_entry);
uint8_t fat16_dir_entry_seek_callback(uint8_t* buffer, card_place place, void* p);
uint8_t fat16_dir_entry_read_callback(uint8_t* buffer, card_place place, void* p);
uint8_t fat16_interpret_dir_entry(fat16_dir_entry_struct* dir_entry, const uint8_t* raw_entry);
// The card offset of the slot after the one at offset in the directory that
// holds it (following the chain in the data region); 0 at the directory's end.
uint32_t fat16_next_slot_offset(const fat16_fs_struct* fs, uint32_t offset);
