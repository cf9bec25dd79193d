// FAT16 and FAT32 directory entry writing, file creation and deletion (the
// fat16_* names serve both; FAT32 entries carry the first cluster's high half).
//
// Stores an entry as its long-name slots and 8.3 slot, creates a file by
// finding room for such a run in a directory, and deletes a file by marking
// its run deleted and freeing its cluster chain.
#pragma once

#include <cstdint>

#include "storage/fat16_dir.h"

// 1 when the entry's slots (or, for a run that would not fit, its 8.3 slot's
// fields) were written; 0 for an entry without a place or a failed write.
uint8_t fat16_write_dir_entry(const fat16_fs_struct* fs, fat16_dir_entry_struct* dir_entry);
// 1 with the entry of `file` in *dir_entry, made in `parent` when it was not
// there (a sub-directory, or FAT32's root, grows by a zeroed cluster when
// full); 0 for bad arguments, a full FAT16 root directory, a full volume or
// a failed card access.
uint8_t fat16_create_file(fat16_dir_struct* parent, const char* file, fat16_dir_entry_struct* dir_entry);
// 1 when the entry's slots were marked deleted and its chain freed; 0 when
// the run is not where the entry says, a card access fails or the chain is
// damaged.
uint8_t fat16_delete_file(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry);

// 1 when the file of dir_entry (as read from the card, under a name of 8.3
// form) is called `name`, a name of 8.3 form in upper case, on the card: its
// long-name slot (one at most) is marked deleted, then its 8.3 slot gets the
// new name; 0 for an entry not read from the card, a run of more slots or a
// failed card access. *dir_entry is not changed.
uint8_t fat16_rename_short(const fat16_fs_struct* fs, const fat16_dir_entry_struct* dir_entry, const char* name);

// The 8.3 name bytes derived from an entry's long name and first cluster.
void fat16_short_name(const fat16_dir_entry_struct* dir_entry, uint8_t out[11]);
// The long-name checksum of 11 short-name bytes.
uint8_t fat16_short_name_checksum(const uint8_t name[11]);
