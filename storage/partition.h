// Partition table: the seam between the block device and the file system.
//
// A partition carries the device's access functions and the place of one
// partition (first sector, sector count, type) taken from the master boot
// record in sector 0, or the whole device when opened without a table.
#pragma once

#include <cstdint>

typedef uint8_t (*device_read_t)(uint64_t offset, uint8_t* buffer, uint16_t length);
typedef uint8_t (*device_read_callback_t)(uint8_t* buffer, uint64_t offset, void* p);
typedef uint8_t (*device_read_interval_t)(uint64_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                                          device_read_callback_t callback, void* p);
typedef uint8_t (*device_write_t)(uint64_t offset, const uint8_t* buffer, uint16_t length);

struct partition_struct {
    device_read_t device_read;
    device_read_interval_t device_read_interval;
    device_write_t device_write;
    uint8_t type;     // table entry type byte; 0xFF without a table
    uint32_t offset;  // first sector (512-byte units)
    uint32_t length;  // sector count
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
