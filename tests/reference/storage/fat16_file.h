// FAT16 files.
//
// Open files on a mounted volume: a byte position, reads and writes along
// the cluster chain (growing it as writes need), seeking and resizing. The
// file's directory entry is rewritten whenever the file gets longer. Data
// goes straight between the caller's buffer and the card driver.
#pragma once

#include <cstdint>

#include "storage/fat16_entry.h"

struct fat16_file_struct {
    fat16_fs_struct* fs;
    fat16_dir_entry_struct dir_entry;
    uint32_t pos;
    uint16_t pos_cluster;
};

constexpr uint8_t fat16_seek_set = 0;
constexpr uint8_t fat16_seek_cur = 1;
constexpr uint8_t fat16_seek_end = 2;

fat16_file_struct* fat16_open_file(fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
void fat16_close_file(fat16_file_struct* fd);
int16_t fat16_read_file(fat16_file_struct* fd, uint8_t* buffer, uint16_t buffer_len);
int16_t fat16_write_file(fat16_file_struct* fd, const uint8_t* buffer, uint16_t buffer_len);
uint8_t fat16_seek_file(fat16_file_struct* fd, int32_t* offset, uint8_t whence);
uint8_t fat16_resize_file(fat16_file_struct* fd, uint32_t size);
fat16_file_struct* open_file_in_dir(fat16_fs_struct* fs, fat16_dir_struct* dd, const char* name);
int fat16_file_size(const fat16_file_struct* fd);
