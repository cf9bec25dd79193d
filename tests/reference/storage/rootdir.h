// Root-directory layer: what the application calls.
//
// Mounts the card's volume once (partition, volume, open root directory)
// and offers name-based operations on the root directory: test, create,
// open, delete, delete all and list. Holds the mounted objects, a scratch
// entry and the application's current file handle as program-wide state.
#pragma once

#include <cstdint>

#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

extern partition_struct* partition;
extern fat16_fs_struct* fs;
extern fat16_dir_struct* dd;
extern fat16_dir_entry_struct dir_entry;
// The application's current file; this layer never touches it.
extern fat16_file_struct* fd;

int openroot();
int root_file_exists(const char* name);
fat16_file_struct* root_open_new(const char* name);
fat16_file_struct* root_open(const char* name);
int root_delete(const char* filename);
// The lowest n of 0 .. last for which the root directory holds no file named
// prefix, n in decimal without leading zeros, suffix ("LOG7.txt"); -1 when
// every one of them exists. Leaves the read position at the start.
int root_first_free_number(const char* prefix, const char* suffix, int last, const char* also = nullptr,
                           bool* also_seen = nullptr);
void root_format();
char rootDirectory_files_stream(int reset);
int rootDirectory_files(char* buf, int len);
uint8_t print_disk_info(const fat16_fs_struct* disk_fs);
void root_disk_info();
