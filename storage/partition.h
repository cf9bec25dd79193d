// Partition table: the seam between the block device and the file system.
//
// A partition carries the device's access functions and the place of one
// partition (first sector, sector count, type) taken from the master boot
// record in sector 0, or the whole device when opened without a table. The
// file-system layers reach the device through these functions only.
#pragma once

#include <cstdint>

// The card is addressed in 512-byte blocks. A block number is 32 bits wide:
// it reaches 2 TiB, beyond the largest SD card (SDXC). A byte on the card is
// a block number and a byte offset from that block's start; the storage
// layers are built with -Wconversion, so a block number cut to 16 bits does
// not compile.
typedef uint32_t card_block;

// A byte on the card: `at` bytes behind the start of block `block`. Kept
// with `at` below the block size (card_place_of makes it so).
struct card_place {
    card_block block;
    uint16_t at;
};

// The device functions take a block and a byte offset `at` from its start,
// which may reach past that block (the bytes then lie `at` / 512 blocks
// further on): a whole cluster of up to 64 KiB is reached from its first
// block. The interval read hands each piece's place to the callback with
// its offset below the block size.
typedef uint8_t (*device_read_t)(card_block block, uint16_t at, uint8_t* buffer, uint16_t length);
typedef uint8_t (*device_read_callback_t)(uint8_t* buffer, card_place place, void* p);
typedef uint8_t (*device_read_interval_t)(card_block block, uint16_t at, uint8_t* buffer, uint16_t interval,
                                          uint16_t length, device_read_callback_t callback, void* p);
typedef uint8_t (*device_write_t)(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length);
// 1 when whatever the device holds back (a cached block) is on the card.
typedef uint8_t (*device_sync_t)();
// 1 when device block `block`, as the device has it, is on the card at its
// own place and at `copies` - 1 further places `stride`, 2 * `stride` ...
// blocks behind it (a FAT block and its copies).
typedef uint8_t (*device_write_copies_t)(card_block block, card_block stride, uint8_t copies);
// The number of times the device was started; after a new start the card in
// the slot may be another one.
typedef uint32_t (*device_starts_t)();

// The device block: the unit in which the card reads and writes.
constexpr uint16_t device_block_size = 512;
constexpr uint8_t device_block_shift = 9;
static_assert(1u << device_block_shift == device_block_size, "the shift matches the block size");

// The place `bytes` bytes behind the start of block `block`.
constexpr card_place card_place_of(card_block block, uint32_t bytes)
{
    return {block + (bytes >> device_block_shift), static_cast<uint16_t>(bytes & (device_block_size - 1))};
}

// The place `bytes` bytes behind `place`.
constexpr card_place card_place_after(card_place place, uint32_t bytes)
{
    return card_place_of(place.block, place.at + bytes);
}

// 1 when `a` lies before `b` on the card.
constexpr uint8_t card_place_before(card_place a, card_place b)
{
    return a.block < b.block || (a.block == b.block && a.at < b.at);
}

constexpr uint8_t card_place_equal(card_place a, card_place b)
{
    return a.block == b.block && a.at == b.at;
}

// The bytes from `from` to `to`, which lies no further than 8 MiB behind it
// (a root directory, a cluster).
constexpr uint32_t card_place_distance(card_place from, card_place to)
{
    return ((to.block - from.block) << device_block_shift) + to.at - from.at;
}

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
