// Partition table: the seam between the block device and the file system.
//
// A partition carries the device's access functions and the place of one
// partition (first sector, sector count, type) taken from the master boot
// record in sector 0, or the whole device when opened without a table. The
// file-system layers reach the device through these functions only.
#pragma once

#include <cstdint>

// A byte offset on the card. Cards and volumes reach far past 4 GiB, so an
// offset is 64 bits wide wherever it goes; the storage layers are built with
// -Wconversion, so an offset cut to 32 bits does not compile.
typedef uint64_t card_offset;

typedef uint8_t (*device_read_t)(card_offset offset, uint8_t* buffer, uint16_t length);
typedef uint8_t (*device_read_callback_t)(uint8_t* buffer, card_offset offset, void* p);
typedef uint8_t (*device_read_interval_t)(card_offset offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                                          device_read_callback_t callback, void* p);
typedef uint8_t (*device_write_t)(card_offset offset, const uint8_t* buffer, uint16_t length);
// 1 when whatever the device holds back (a cached block) is on the card.
typedef uint8_t (*device_sync_t)();
// 1 when the device block holding `offset`, as the device has it, is on the
// card at its own place and at `copies` - 1 further places `stride`, 2 *
// `stride` ... bytes behind it (a FAT block and its copies).
typedef uint8_t (*device_write_copies_t)(card_offset offset, card_offset stride, uint8_t copies);
// The number of times the device was started; after a new start the card in
// the slot may be another one.
typedef uint32_t (*device_starts_t)();

// The device block: the unit in which the card reads and writes.
constexpr uint16_t device_block_size = 512;

struct partition_struct {
    device_read_t device_read;
    device_read_interval_t device_read_interval;
    device_write_t device_write;
    uint8_t type;     // table entry type byte; 0xFF without a table
    uint32_t offset;  // first sector (512-byte units)
    uint32_t length;  // sector count
    // Null for a device without them (an image in memory): it holds nothing
    // back, keeps no FAT copies in step and is never started anew.
    device_sync_t device_sync = nullptr;
    device_write_copies_t device_write_copies = nullptr;
    device_starts_t device_starts = nullptr;
};

// Master boot record layout.
constexpr uint32_t mbr_entry_table_offset = 446;
constexpr uint8_t mbr_entry_size = 16;
constexpr uint8_t mbr_entry_type = 4;
constexpr uint8_t mbr_entry_first_sector = 8;
constexpr uint8_t mbr_entry_sector_count = 12;
static_assert(mbr_entry_table_offset + 4 * mbr_entry_size == 510, "four entries end at the signature");
static_assert(mbr_entry_sector_count + 4 == mbr_entry_size, "count is the entry's last field");

constexpr uint8_t partition_type_none = 0xFF;
constexpr uint8_t partition_type_fat16 = 6;
// FAT32 with LBA addressing; tables may also say 0x0B (FAT32, CHS).
constexpr uint8_t partition_type_fat32 = 0x0C;

// The partition of table entry index0 (0..3), or the whole device for -1;
// null for missing device functions, an index above 3, a failed read of the
// table, an empty entry (type 0) or no memory.
partition_struct* partition_open(device_read_t device_read, device_read_interval_t device_read_interval,
                                 device_write_t device_write, int8_t index0);
// 1 when the handle was released; 0 for null.
uint8_t partition_close(partition_struct* partition);
