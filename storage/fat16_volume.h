// FAT16 and FAT32 volume and cluster chains.
//
// Mounts the FAT volume of a partition (FAT16 or FAT32, told apart by the
// count of data clusters as the FAT standard does; the fat16_* names serve
// both), records its geometry, and keeps the file allocation table: follows,
// allocates, frees and cuts cluster chains, and counts the volume's size and
// free space. Reaches the card only through the partition's device
// functions, with block numbers counted from the card's start; every FAT
// block it changes goes to
// every copy of a mirrored FAT. Cluster numbers read from the FAT are
// checked against the volume's cluster count, so a damaged chain reads as
// ended; a FAT that cannot be read is never taken for a chain's end.
#pragma once

#include <cstdint>

#include "storage/partition.h"

// Places on the card are block numbers (the volume lies inside the first
// 2 TiB: a volume reaching further is refused), except where cluster 2
// begins: a root directory whose size is no whole number of blocks puts it
// inside a block.
struct fat16_header_struct {
    card_block size_blocks;
    card_block fat_block;  // the FAT in use (the active one on FAT32)
    uint32_t fat_size;     // bytes of FAT in use: entry bytes * (clusters + 2)
    uint16_t sector_size;
    uint32_t cluster_size;  // bytes, up to 64 KiB
    card_block root_dir_block;
    card_place cluster_zero;  // where cluster 2 begins
    // FAT32 only (0 on FAT16): the root directory's first cluster and the
    // blocks of the FSInfo sector and of its backup (0: none).
    uint32_t root_cluster;
    card_block fsinfo_block;
    card_block fsinfo_backup_block;
    uint8_t fat32;  // 1: 32-bit entries (28 used), else 16-bit
    // The FAT copies written: every copy when mirrored, else the active one
    // only (1); each copy takes fat_area_blocks blocks, one behind the other.
    uint8_t fat_mirrors;
    card_block fat_area_blocks;
};

// Where allocation starts its walk. On FAT16 every cluster below `cluster`
// is taken (first fit, found by a walk at mount). On FAT32 it starts at the
// FSInfo hint, checked at mount, and the walk wraps round to cluster 2, so
// no step walks the FAT at start-up. On FAT16 it holds while the card is the
// one it was found on (`inits` equal to the device's count of starts);
// otherwise the walk starts at cluster 2. FAT32's mark, a mere starting
// point, serves after a new start too.
struct fat16_free_mark {
    uint32_t cluster;
    uint32_t inits;
};

struct fat16_fs_struct {
    partition_struct* partition;
    fat16_header_struct header;
    // Kept up to date by every FAT entry write, also through a const handle.
    mutable fat16_free_mark free_mark;
    // FAT32: 1 until the FSInfo sector's free count has been marked unknown,
    // which happens before the first change of the FAT.
    mutable uint8_t fsinfo_pending;
    uint8_t mirroring;  // 1: every FAT block changed goes to every copy
    // The FAT block changed last whose copies are not yet in step (0: none).
    mutable card_block fat_block_pending;
};

// Grows with every card write of the FAT16 layers: positions remembered in
// a directory hold only while it stays the same.
extern uint32_t fat16_writes;

struct fat16_usage_count_callback_arg {
    uint32_t cluster_count;
    uint8_t buffer_size;
    uint8_t entry_size;  // 2 on FAT16, 4 on FAT32
};

// Boot sector fields (offsets from the start of the volume).
constexpr uint8_t boot_bytes_per_sector = 0x0B;
constexpr uint8_t boot_sectors_per_cluster = 0x0D;
constexpr uint8_t boot_reserved_sectors = 0x0E;
constexpr uint8_t boot_fat_copies = 0x10;
constexpr uint8_t boot_max_root_entries = 0x11;
constexpr uint8_t boot_sector_count_16 = 0x13;
constexpr uint8_t boot_sectors_per_fat = 0x16;
constexpr uint8_t boot_sector_count = 0x20;
constexpr uint8_t boot_header_length = 25;  // 0x0B to 0x23 inclusive
static_assert(boot_sector_count + 4 - boot_bytes_per_sector == boot_header_length, "header read covers 0x0B..0x23");
// The FAT32 extension, read when the 16-bit sectors-per-FAT field is 0.
constexpr uint8_t boot32_sectors_per_fat = 0x24;
constexpr uint8_t boot32_ext_flags = 0x28;
constexpr uint8_t boot32_version = 0x2A;
constexpr uint8_t boot32_root_cluster = 0x2C;
constexpr uint8_t boot32_fsinfo_sector = 0x30;
constexpr uint8_t boot32_backup_boot_sector = 0x32;
constexpr uint8_t boot32_header_length = 16;  // 0x24 to 0x33 inclusive
static_assert(boot32_sectors_per_fat == boot_sector_count + 4, "the extension follows the common header");
static_assert(boot32_backup_boot_sector + 2 - boot32_sectors_per_fat == boot32_header_length,
              "extension read covers it");
// Extended flags: bit 7 set means only the FAT named in bits 3-0 is active.
constexpr uint16_t ext_flags_single_fat = 0x80;
constexpr uint16_t ext_flags_active_mask = 0x0F;

// FSInfo sector fields.
constexpr uint16_t fsinfo_lead_signature = 0;
constexpr uint16_t fsinfo_struct_signature = 484;
constexpr uint16_t fsinfo_free_count = 488;
constexpr uint16_t fsinfo_next_free = 492;
constexpr uint16_t fsinfo_trail_signature = 508;
constexpr uint32_t fsinfo_lead_value = 0x41615252;
constexpr uint32_t fsinfo_struct_value = 0x61417272;
constexpr uint32_t fsinfo_trail_value = 0xAA550000;
constexpr uint32_t fsinfo_unknown = 0xFFFFFFFF;
static_assert(fsinfo_free_count == fsinfo_struct_signature + 4 && fsinfo_next_free == fsinfo_free_count + 4,
              "count and hint follow the structure signature");
static_assert(fsinfo_trail_signature + 4 == 512, "the trail signature ends the sector");

// The cluster-count limits: fewer is FAT12 (refused), from the FAT16
// maximum on FAT32.
constexpr uint32_t fat16_min_clusters = 4085;
constexpr uint32_t fat16_max_clusters = 65524;
constexpr uint32_t fat32_max_clusters = 0x0FFFFFF5;

// FAT16 entry values.
constexpr uint16_t fat16_cluster_free = 0x0000;
constexpr uint16_t fat16_cluster_reserved_min = 0xFFF0;
constexpr uint16_t fat16_cluster_bad = 0xFFF7;
constexpr uint16_t fat16_cluster_last_min = 0xFFF8;
constexpr uint16_t fat16_cluster_last = 0xFFFF;
// FAT32 entry values: the low 28 bits; the top 4 are kept as found.
constexpr uint32_t fat32_entry_mask = 0x0FFFFFFF;
constexpr uint32_t fat32_cluster_reserved_min = 0x0FFFFFF0;
constexpr uint32_t fat32_cluster_bad = 0x0FFFFFF7;
constexpr uint32_t fat32_cluster_last_min = 0x0FFFFFF8;
constexpr uint32_t fat32_cluster_last = 0x0FFFFFFF;

// Mounts the volume of `partition`: the handle, or null when the partition
// is null or read-only, the handle cannot be allocated, or the boot sector
// cannot be read or is refused (nothing is written then).
fat16_fs_struct* fat16_open(partition_struct* partition);
// Releases the handle (null is ignored); the partition stays open.
void fat16_close(fat16_fs_struct* fs);
// Bytes of the data region; 0 for a null handle; 0xFFFFFFFF from 4 GiB on.
uint32_t fat16_get_fs_size(const fat16_fs_struct* fs);
// Bytes in free clusters, counted over the whole FAT; 0 for a null handle or
// a failed read; 0xFFFFFFFF from 4 GiB on.
uint32_t fat16_get_fs_free(const fat16_fs_struct* fs);
// As fat16_get_fs_free, the count in *bytes: 1 when the whole FAT was read,
// 0 for a null handle or a failed read (nothing counted is handed up then).
uint8_t fat16_count_fs_free(const fat16_fs_struct* fs, uint32_t* bytes);

// 1 when the boot sector was read and accepted and the header filled, else 0.
uint8_t fat16_read_header(fat16_fs_struct* fs);
// The cluster behind cluster_num in its chain; 0 at the chain's end, for a
// free, bad or out-of-volume entry, or when the read fails.
uint32_t fat16_get_next_cluster(const fat16_fs_struct* fs, uint32_t cluster_num);
// 1 with the cluster behind cluster_num in *next (0 at the chain's end: an
// end mark, a free, bad or out-of-volume entry, or cluster_num naming no
// cluster); 0 when the FAT could not be read, which is not an end: whoever
// walks the chain stops without writing anything on the strength of it.
uint8_t fat16_next_cluster(const fat16_fs_struct* fs, uint32_t cluster_num, uint32_t* next);
// The first cluster of a new chain of `count` clusters, linked behind
// cluster_num when that names a cluster, which must end its chain (its entry,
// read just before, an end mark); 0 when the volume has too few free
// clusters, cluster_num's entry is no end mark or a card access fails
// (nothing stays taken then).
uint32_t fat16_append_clusters(const fat16_fs_struct* fs, uint32_t cluster_num, uint16_t count);
// 1 when the chain from cluster_num was freed up to its end or a free entry;
// 0 for an invalid cluster, a read failure, a bad or reserved entry or a loop.
uint8_t fat16_free_clusters(const fat16_fs_struct* fs, uint32_t cluster_num);
// 1 when cluster_num was made the last of its chain and the rest freed; 0
// when cluster_num is invalid or a card access fails.
uint8_t fat16_terminate_clusters(const fat16_fs_struct* fs, uint32_t cluster_num);
// The free count's interval-read callback: counts free entries; always 1.
uint8_t fat16_get_fs_free_callback(uint8_t* buffer, card_place place, void* p);

// Helpers shared by the FAT16 layers.
// FAT32: 1 when the FSInfo sector (and its backup) says nothing a change of
// the volume could make wrong: written before the first change (free count
// unknown, next-free hint where allocation stands); 0 when that write fails.
// Every layer that writes calls it before its first write of the volume.
uint8_t fat16_retire_fsinfo(const fat16_fs_struct* fs);
// 1 when cluster_num names a data cluster of the volume (2 .. last).
uint8_t fat16_cluster_valid(const fat16_fs_struct* fs, uint32_t cluster_num);
// The number that changes whenever the card may have changed underneath
// what the FAT16 layers remember: a write of theirs or a new start of the
// volume's device.
uint32_t fat16_card_state(const fat16_fs_struct* fs);
// The place of the first byte of a data cluster.
card_place fat16_cluster_place(const fat16_fs_struct* fs, uint32_t cluster_num);
// The data cluster holding `place` (in the data region), and the place's
// distance in bytes from the start of that cluster in *within.
uint32_t fat16_cluster_of_place(const fat16_fs_struct* fs, card_place place, uint32_t* within);
// 1 when `place` lies in the data region (behind the FAT16 root directory).
uint8_t fat16_in_data_region(const fat16_fs_struct* fs, card_place place);
// The first cluster of a directory: its entry's cluster, or on FAT32 the
// root directory's cluster for the root (entry cluster 0). 0: the FAT16 root
// directory's fixed region.
uint32_t fat16_dir_cluster(const fat16_fs_struct* fs, uint32_t entry_cluster);
