// FAT16 and FAT32 files (the fat16_* names serve both).
//
// Open files on a mounted volume: a byte position, reads and writes along
// the cluster chain (growing it as writes need), seeking and resizing. The
// file's directory entry is rewritten whenever the file gets longer. Data
// goes straight between the caller's buffer and the card driver, except on
// a handle given a tail block: appends then gather in it (see
// fat16_keep_tail).
#pragma once

#include <cstdint>

#include "storage/fat16_entry.h"

struct fat16_file_struct {
    fat16_fs_struct* fs;
    fat16_dir_entry_struct dir_entry;
    uint32_t pos;
    uint32_t pos_cluster;
    // With pos_cluster 0: the cluster an append filled to its end at pos
    // (the chain goes on from it), or 0.
    uint32_t ended_cluster;
    // The caller's copy of the file's last block (null: none), what of it is
    // the file's (fat16_tail_*), and whether the card's entry and last
    // block lag behind it.
    uint8_t* tail;
    card_block tail_block;  // the card block it holds
    uint32_t synced_size;   // the size the card's entry says
    uint8_t tail_state;
    uint8_t sync_pending;
    uint8_t entry_deferred;  // a sync of whole blocks left the entry for the next one
};

// tail_state: the tail buffer holds nothing of the file yet; it holds the
// block at the file's end up to the end (the rest zero).
constexpr uint8_t fat16_tail_unknown = 0;
constexpr uint8_t fat16_tail_held = 1;

constexpr uint8_t fat16_seek_set = 0;
constexpr uint8_t fat16_seek_cur = 1;
constexpr uint8_t fat16_seek_end = 2;

// A handle at position 0 of the file of dir_entry; null for a null argument,
// a directory, or no memory.
fat16_file_struct* fat16_open_file(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
// Releases the handle; null is ignored.
void fat16_close_file(fat16_file_struct* fd);
// Bytes read from the position (0 at the file's end, fewer when a read
// fails midway); -1 for bad arguments or a chain that does not reach it.
int16_t fat16_read_file(fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len);
// Bytes written at the position, the chain grown and the entry's size
// updated as needed (fewer when the volume fills or a write fails); -1 for
// bad arguments or a position beyond the end. With a tail block, bytes
// appended at the end wait in it until their block is full, and the entry
// until fat16_sync_file.
int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len);
// From now on appends gather in `block` (512 bytes of the caller's, null:
// no more): each block goes to the card once it is full, whole (a block
// past the file's end is never read, its bytes behind the end are zero),
// and the last block and the entry go at fat16_sync_file. A file that ends
// inside a block has that block read once, at the first append. Reads of
// the file see only what is on the card.
void fat16_keep_tail(fat16_file_struct* fd, uint8_t* block);
// 1 when the card holds everything written to the handle (the tail block
// and the entry's size; they may still wait in the card driver's cache,
// which the driver's sync empties); 0 when a write failed. whole_blocks:
// the card gets only the blocks that are full, the entry's size goes as far
// as them (a writer that has fallen behind saves the tail block's write);
// once those blocks reach a new cluster the entry waits for the next such
// sync (the FAT's writes were spent on that one).
uint8_t fat16_sync_file(fat16_file_struct* fd, uint8_t whole_blocks);
// 1 with the new position in *offset (the file grown when it lies beyond
// the end); 0 for a bad whence, a position before 0 or a failed growth.
uint8_t fat16_seek_file(fat16_file_struct* fd, int32_t* offset, uint8_t whence);
// 1 when the file has `size` bytes (chain cut or grown, entry written); 0
// when the volume is full or a card access fails.
uint8_t fat16_resize_file(fat16_file_struct* fd, uint32_t size);
// A handle on the file `name` of dd; null when it is not there.
fat16_file_struct* open_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name);
// The file's size in bytes.
int fat16_file_size(const fat16_file_struct* fd);
