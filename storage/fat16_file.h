// FAT16 and FAT32 files (the fat16_* names serve both).
//
// Open files on a mounted volume: a byte position, reads and writes along
// the cluster chain (growing it as writes need), seeking and resizing. The
// file's directory entry is rewritten whenever the file gets longer. Data
// goes straight between the caller's buffer and the card driver (whole
// blocks of the caller's straight to the card).
#pragma once

#include <cstdint>

#include "storage/fat16_entry.h"

struct fat16_file_struct {
    fat16_fs_struct* fs;
    fat16_dir_entry_struct dir_entry;
    uint32_t pos;
    uint32_t pos_cluster;
    // With pos_cluster 0: the cluster a write filled to its end at pos
    // (the chain goes on from it), or 0.
    uint32_t ended_cluster;
};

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
// bad arguments or a position beyond the end. A write that fills a cluster
// to its end leaves the next one for the write that needs it.
int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len);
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
