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

// The card's partition of table entry index0 (or the whole card for -1), as
// partition_open gives it, with the card driver's sync, block copy and count
// of starts as its device functions.
partition_struct* card_partition_open(int8_t index0);
// 0 when the first partition (or the whole card) holds a FAT16 or FAT32
// volume that is now mounted with its root directory open; 1 after a
// message when the partition, the volume or the root cannot be opened.
int openroot();
// 1 when the root directory holds `name` (its entry in dir_entry), else 0.
int root_file_exists(const char* name);
// A handle on `name`, made empty in the root directory when missing; null
// when it cannot be made or opened.
fat16_file_struct* root_open_new(const char* name);
// A handle on the existing file `name`; null when it is not there.
fat16_file_struct* root_open(const char* name);
// 0 when `filename` was found (and its deletion tried), 1 when not found.
int root_delete(const char* filename);
// The lowest n of 0 .. last for which the root directory holds no file named
// prefix, n in decimal without leading zeros, suffix ("LOG7.txt"); -1 when
// every one of them exists. last is at most 255; suffix does not start with
// a digit. Leaves the read position at the start. With `also` given, the
// same listing tells in *also_seen whether the root holds a file of that
// name (no second pass over the directory for it).
int root_first_free_number(const char* prefix, const char* suffix, int last, const char* also = nullptr,
                           bool* also_seen = nullptr);
// Deletes every entry of the root directory (no result).
void root_format();
// The next character of the listing ("name," per entry), 0 at its end or
// after a reset (reset nonzero starts the listing again).
char rootDirectory_files_stream(int reset);
// The number of names written into buf as "name," (NUL-terminated), or 1
// when buf filled up first.
int rootDirectory_files(char* buf, int len);
// 1 when the card's CID/CSD report and the volume's free/size were printed;
// 0 for a null volume or an unreadable card (or FAT: no free/size line).
uint8_t print_disk_info(const fat16_fs_struct* disk_fs);
// Prints the report of the mounted volume (no result).
void root_disk_info();
