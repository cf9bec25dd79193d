// SD card block driver (SPI mode): MMC, version-1 SD cards, and version-2
// SD cards of standard capacity (byte-addressed) and high capacity
// (SDHC/SDXC, block-addressed).
//
// Owns SPI0, the card-select line P0.7 and one 512-byte block cache with
// write-back. Reaches the hardware only through the SPI and card-select
// operations of board/board.h and a counted delay. Hands up reads, interval
// reads and writes at any block number and byte offset from it, of any
// length (a standard-capacity card is sent the block's byte address, a
// high-capacity card its block number), the sync of the
// cached block, a block written to further places (a FAT block's copies, as
// the FAT layer asks), the count of initialisations, and the card's CID/CSD
// information: the device functions of a partition.
#pragma once

#include <cstdint>

#include "storage/partition.h"

constexpr uint16_t sd_raw_block_size = 512;
// raw_block_number when the cache holds no block: past the last block of
// the largest SDXC card (C_SIZE at most 0x3FFFEF: 2 TiB less 8 MiB).
constexpr card_block sd_raw_no_block = 0xFFFFFFFF;

struct sd_raw_info {
    uint8_t manufacturer;
    uint8_t oem[3];
    uint8_t product[6];
    uint8_t revision;
    uint32_t serial;
    uint8_t manufacturing_year;
    uint8_t manufacturing_month;
    uint32_t capacity;
    uint8_t flag_copy;
    uint8_t flag_write_protect;
    uint8_t flag_write_protect_temp;
    uint8_t format;
    // The card's size in 512-byte blocks, exact for every card up to 2 TiB.
    // `capacity` above is in bytes and holds 0xFFFFFFFF for a card of 4 GiB
    // or more with a version-2 CSD (a version-1 CSD wraps as it always did).
    uint32_t capacity_blocks;
};

// Called once per piece of an interval read; nonzero asks for the next piece.
typedef uint8_t (*sd_raw_interval_handler)(uint8_t* buffer, card_place place, void* p);

// The cache: one card block, its number (or sd_raw_no_block) and whether it
// equals the card (1 clean, 0 dirty).
extern uint8_t raw_block[sd_raw_block_size];
extern card_block raw_block_number;
extern uint8_t raw_block_written;
// Card initialisations so far. What a layer remembers of the card's contents
// holds only while this stays the same: after an initialisation the card in
// the slot may be another one.
extern uint32_t sd_raw_inits;

// 1: the card's clock becomes 7.37 MHz, for a long read; 0: the normal
// 983 kHz again (as every initialisation leaves it).
void sd_raw_fast_clock(uint8_t fast);
// 1 when a card is present, came up (CMD0; CMD8 then ACMD41 and CMD58, or
// CMD1 for cards that refuse CMD8), took 512-byte blocks and its block 0 is
// in the cache; 0 when there is no card or a step failed or timed out.
uint8_t sd_raw_init();
// 1 when the card-select line shows a card in the slot, else 0.
uint8_t sd_raw_available();
// Always 1: write protection is not read.
uint8_t sd_raw_locked();
// 1 when `length` bytes from `at` bytes behind the start of block `block`
// are in buffer; 0 when a block read (or the write-back of a dirty block
// before it) failed.
uint8_t sd_raw_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length);
// 1 when the pieces were read and handed to callback until it returned 0 or
// fewer than `interval` bytes were left; 0 for bad arguments or a failed read.
uint8_t sd_raw_read_interval(card_block block, uint16_t at, uint8_t* buffer, uint16_t interval, uint16_t length,
                             sd_raw_interval_handler callback, void* p);
// 1 when the bytes are in the cache or on the card (the last block may wait
// in the cache); 0 when a block read or write the request needed failed.
uint8_t sd_raw_write(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length);
// 1 when the cache is clean or its dirty block reached the card; 0 when the
// card refused it.
uint8_t sd_raw_sync();
// 1 when block `block`, as the cache has it (read into the cache first when
// it holds another), is on the card at its own place and at copies - 1
// further places stride, 2 * stride ... blocks behind; 0 when a block read
// or write failed.
uint8_t sd_raw_write_copies(card_block block, card_block stride, uint8_t copies);
// The number of initialisations so far (sd_raw_inits).
uint32_t sd_raw_starts();
// 1 when CID and CSD were read into *info; 0 for a null info, no card or a
// refused register read.
uint8_t sd_raw_get_info(sd_raw_info* info);
// Releases the card's bus pins (no result).
void SDoff();

// One bus byte out (answer discarded), one bus byte in, one command frame.
void sd_raw_send_byte(uint8_t b);
uint8_t sd_raw_rec_byte();
uint8_t sd_raw_send_command_r1(uint8_t command, uint32_t arg);
