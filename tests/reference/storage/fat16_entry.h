// FAT16 directory entry writing, file creation and deletion.
//
// Stores an entry as its long-name slots and 8.3 slot, creates a file by
// finding room for such a run in a directory, and deletes a file by marking
// its run deleted and freeing its cluster chain.
#pragma once

#include <cstdint>

#include "storage/fat16_dir.h"

uint8_t fat16_write_dir_entry(const fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file, fat16_dir_entry_struct* dir_entry);
uint8_t fat16_delete_file(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);
// Renames the file of dir_entry (read from the card): its long-name slots
// marked deleted along the run, then its 8.3 slot's 11 name bytes written.
uint8_t fat16_rename_short(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry, const char* short_name);

// The 8.3 name bytes derived from an entry's long name and first cluster.
void fat16_short_name(const fat16_dir_entry_struct* dir_entry, uint8_t out[11]);
// The long-name checksum of 11 short-name bytes.
uint8_t fat16_short_name_checksum(const uint8_t name[11]);
