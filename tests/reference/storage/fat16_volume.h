// FAT16 volume and cluster chains.
//
// Mounts the FAT16 volume of a partition, records its geometry, and keeps
// the first copy of the file allocation table: follows, allocates, frees and
// cuts cluster chains, and counts the volume's size and free space. Reaches
// the card only through the partition's device functions, counting card
// bytes in 32 bits (ref_read and the others below turn them into the
// device's blocks and offsets in them). Cluster numbers read from the FAT are checked against the
// volume's cluster count, so a damaged chain reads as ended.
#pragma once

#include <cstdint>

#include "storage/partition.h"

// The device functions at a card byte offset; a place as a card byte offset.
inline uint8_t ref_read(const partition_struct* p, uint32_t offset, uint8_t* buffer, uint16_t length)
{
    return p->device_read(offset >> device_block_shift, static_cast<uint16_t>(offset & 511), buffer, length);
}
inline uint8_t ref_read_interval(const partition_struct* p, uint32_t offset, uint8_t* buffer, uint16_t interval,
                                 uint16_t length, device_read_callback_t callback, void* arg)
{
    return p->device_read_interval(offset >> device_block_shift, static_cast<uint16_t>(offset & 511), buffer, interval,
                                   length, callback, arg);
}
inline uint8_t ref_write(const partition_struct* p, uint32_t offset, const uint8_t* buffer, uint16_t length)
{
    return p->device_write(offset >> device_block_shift, static_cast<uint16_t>(offset & 511), buffer, length);
}
inline uint32_t ref_offset(card_place place)
{
    return (place.block << device_block_shift) + place.at;
}
inline card_place ref_place(uint32_t offset)
{
    return card_place_of(offset >> device_block_shift, offset & 511);
}

struct fat16_header_struct {
    uint32_t size;
    uint32_t fat_offset;
    uint32_t fat_size;  // bytes of FAT in use: 2 * (clusters + 2)
    uint16_t sector_size;
    uint16_t cluster_size;
    uint32_t root_dir_offset;
    uint32_t cluster_zero_offset;  // where cluster 2 begins
};

struct fat16_fs_struct {
    partition_struct* partition;
    fat16_header_struct header;
};

struct fat16_usage_count_callback_arg {
    uint16_t cluster_count;
    uint8_t buffer_size;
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

// FAT16's cluster-count limits: fewer is FAT12, more is FAT32.
constexpr uint32_t fat16_min_clusters = 4085;
constexpr uint32_t fat16_max_clusters = 65524;

// FAT entry values.
constexpr uint16_t fat16_cluster_free = 0x0000;
constexpr uint16_t fat16_cluster_reserved_min = 0xFFF0;
constexpr uint16_t fat16_cluster_bad = 0xFFF7;
constexpr uint16_t fat16_cluster_last_min = 0xFFF8;
constexpr uint16_t fat16_cluster_last = 0xFFFF;

fat16_fs_struct* fat16_open(partition_struct* partition);
void fat16_close(fat16_fs_struct* fs);
uint32_t fat16_get_fs_size(const fat16_fs_struct* fs);
uint32_t fat16_get_fs_free(const fat16_fs_struct* fs);

uint8_t fat16_read_header(fat16_fs_struct* fs);
uint16_t fat16_get_next_cluster(const fat16_fs_struct* fs, uint16_t cluster_num);
uint16_t fat16_append_clusters(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t count);
uint8_t fat16_free_clusters(const fat16_fs_struct* fs, uint16_t cluster_num);
uint8_t fat16_terminate_clusters(const fat16_fs_struct* fs, uint16_t cluster_num);
uint8_t fat16_get_fs_free_callback(uint8_t* buffer, card_place place, void* p);

// Helpers shared by the FAT16 layers.
// 1 when cluster_num names a data cluster of the volume (2 .. last).
uint8_t fat16_cluster_valid(const fat16_fs_struct* fs, uint16_t cluster_num);
// Card offset of the first byte of a data cluster.
uint32_t fat16_cluster_offset(const fat16_fs_struct* fs, uint16_t cluster_num);
