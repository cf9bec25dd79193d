// FAT16 volume and cluster chains.
//
// Owns the volume handle and the first FAT copy (the other copies are never
// written). Calls only the partition's device functions. Hands up mounting,
// chain following, allocation (first fit), freeing, cutting and the
// size/free counts. Every cluster number taken from the FAT is checked
// against the volume's cluster count, so a damaged chain ends there instead
// of sending accesses outside the FAT or the data region.
#include "storage/fat16_volume.h"

#include <cstdlib>
#include <cstring>

#include "board/rprintf.h"
#include "storage/le.h"

namespace {

constexpr uint32_t partition_sector_size = 512;
// The largest cluster cluster_size can hold.
constexpr uint32_t fat16_max_cluster_size = 32768;
// Interval reads take a 16-bit length; runs of whole 32-byte pieces.
constexpr uint16_t free_count_piece = 32;
constexpr uint16_t free_count_run = 65504;
static_assert(free_count_run % free_count_piece == 0, "runs are whole pieces");

uint16_t last_cluster(const fat16_fs_struct* fs)
{
    return static_cast<uint16_t>(fs->header.fat_size / 2 - 1);
}

uint32_t entry_offset(const fat16_fs_struct* fs, uint16_t cluster_num)
{
    return fs->header.fat_offset + 2u * cluster_num;
}

uint8_t read_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t* value)
{
    uint8_t raw[2];
    if (!ref_read(fs->partition, entry_offset(fs, cluster_num), raw, 2))
        return 0;
    *value = le16_load(raw);
    return 1;
}

uint8_t write_entry(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t value)
{
    uint8_t raw[2];
    le16_store(raw, value);
    return ref_write(fs->partition, entry_offset(fs, cluster_num), raw, 2);
}

}  // namespace

uint8_t fat16_cluster_valid(const fat16_fs_struct* fs, uint16_t cluster_num)
{
    return fs != nullptr && cluster_num >= 2 && cluster_num <= last_cluster(fs);
}

uint32_t fat16_cluster_offset(const fat16_fs_struct* fs, uint16_t cluster_num)
{
    return fs->header.cluster_zero_offset + static_cast<uint32_t>(cluster_num - 2) * fs->header.cluster_size;
}

fat16_fs_struct* fat16_open(partition_struct* partition)
{
    if (partition == nullptr || partition->device_write == nullptr)
        return nullptr;
    fat16_fs_struct* fs = static_cast<fat16_fs_struct*>(malloc(sizeof(fat16_fs_struct)));
    if (fs == nullptr) {
        rprintf("MALLOC FAILS\n\r");
        return nullptr;
    }
    memset(fs, 0, sizeof(*fs));
    fs->partition = partition;
    if (!fat16_read_header(fs)) {
        rprintf("Failed Reading Header\n\r");
        free(fs);
        return nullptr;
    }
    return fs;
}

void fat16_close(fat16_fs_struct* fs)
{
    free(fs);
}

uint8_t fat16_read_header(fat16_fs_struct* fs)
{
    if (fs == nullptr)
        return 0;
    partition_struct* partition = fs->partition;
    if (partition == nullptr) {
        rprintf("Partition = 0\n\r");
        return 0;
    }

    const uint32_t partition_start = partition->offset * partition_sector_size;
    uint8_t boot[boot_header_length];
    if (!ref_read(partition, partition_start + boot_bytes_per_sector, boot, sizeof(boot)))
        return 0;
    auto field = [&boot](uint8_t offset) { return boot + (offset - boot_bytes_per_sector); };

    const uint16_t bytes_per_sector = le16_load(field(boot_bytes_per_sector));
    const uint8_t sectors_per_cluster = *field(boot_sectors_per_cluster);
    const uint16_t reserved_sectors = le16_load(field(boot_reserved_sectors));
    const uint8_t fat_copies = *field(boot_fat_copies);
    const uint16_t max_root_entries = le16_load(field(boot_max_root_entries));
    const uint16_t sector_count_16 = le16_load(field(boot_sector_count_16));
    const uint16_t sectors_per_fat = le16_load(field(boot_sectors_per_fat));
    const uint32_t sector_count = le32_load(field(boot_sector_count));

    // A FAT32 boot sector has 0 here.
    if (sectors_per_fat == 0)
        return 0;
    const uint32_t total = sector_count != 0 ? sector_count : sector_count_16;
    if (total == 0)
        return 0;
    // Sizes every later offset is built from.
    if (bytes_per_sector == 0)
        return 0;
    const uint32_t cluster_bytes = static_cast<uint32_t>(sectors_per_cluster) * bytes_per_sector;
    if (cluster_bytes == 0 || cluster_bytes > fat16_max_cluster_size)
        return 0;

    const uint32_t root_sectors =
        (static_cast<uint32_t>(max_root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
    const uint32_t overhead = reserved_sectors + static_cast<uint32_t>(sectors_per_fat) * fat_copies + root_sectors;
    if (overhead >= total)
        return 0;
    const uint32_t data_sector_count = total - overhead;
    const uint32_t data_cluster_count = data_sector_count / sectors_per_cluster;
    if (data_cluster_count < fat16_min_clusters || data_cluster_count > fat16_max_clusters)
        return 0;
    // The FAT area must hold an entry for every cluster, else chains would
    // reach into the next FAT copy or the root directory.
    const uint32_t fat_size = 2 * data_cluster_count + 4;
    if (static_cast<uint32_t>(sectors_per_fat) * bytes_per_sector < fat_size)
        return 0;

    fat16_header_struct& h = fs->header;
    h.size = bytes_per_sector * total;
    h.fat_offset = partition_start + static_cast<uint32_t>(reserved_sectors) * bytes_per_sector;
    h.fat_size = fat_size;
    h.sector_size = bytes_per_sector;
    h.cluster_size = static_cast<uint16_t>(cluster_bytes);
    h.root_dir_offset = h.fat_offset + static_cast<uint32_t>(fat_copies) * sectors_per_fat * bytes_per_sector;
    h.cluster_zero_offset = h.root_dir_offset + static_cast<uint32_t>(max_root_entries) * 32;

    partition->type = partition_type_fat16;
    return 1;
}

uint16_t fat16_get_next_cluster(const fat16_fs_struct* fs, uint16_t cluster_num)
{
    if (!fat16_cluster_valid(fs, cluster_num))
        return 0;
    uint16_t next;
    if (!read_entry(fs, cluster_num, &next))
        return 0;
    // Free, reserved, bad and end-of-chain entries, and numbers that name
    // no cluster of this volume, all end the chain.
    if (!fat16_cluster_valid(fs, next))
        return 0;
    return next;
}

uint16_t fat16_append_clusters(const fat16_fs_struct* fs, uint16_t cluster_num, uint16_t count)
{
    if (fs == nullptr || count == 0)
        return 0;
    uint16_t head = 0;
    uint16_t taken = 0;
    uint8_t ok = 1;
    // Entries 0 and 1 are not clusters; a card whose FAT was never
    // initialised may hold 0 there, so the walk starts at 2.
    const uint16_t last = last_cluster(fs);
    for (uint32_t c = 2; c <= last && taken < count; ++c) {
        uint16_t value;
        if (!read_entry(fs, static_cast<uint16_t>(c), &value)) {
            ok = 0;
            break;
        }
        if (value != fat16_cluster_free)
            continue;
        if (!write_entry(fs, static_cast<uint16_t>(c), head == 0 ? fat16_cluster_last : head)) {
            ok = 0;
            break;
        }
        head = static_cast<uint16_t>(c);
        ++taken;
    }
    if (!ok || taken < count) {
        if (head != 0)
            fat16_free_clusters(fs, head);
        return 0;
    }
    if (fat16_cluster_valid(fs, cluster_num)) {
        if (!write_entry(fs, cluster_num, head)) {
            fat16_free_clusters(fs, head);
            return 0;
        }
    }
    return head;
}

uint8_t fat16_free_clusters(const fat16_fs_struct* fs, uint16_t cluster_num)
{
    if (!fat16_cluster_valid(fs, cluster_num))
        return 0;
    // A chain can hold each cluster once; more steps mean a loop.
    uint32_t steps = last_cluster(fs);
    while (steps-- > 0) {
        uint16_t value;
        if (!read_entry(fs, cluster_num, &value))
            return 0;
        if (value == fat16_cluster_free)
            return 1;
        // Followed as a read follows it: 0xFFF0 to 0xFFF5 on the largest volumes.
        const uint8_t follows = fat16_cluster_valid(fs, value);
        if (!follows && value >= fat16_cluster_reserved_min && value <= fat16_cluster_bad)
            return 0;
        write_entry(fs, cluster_num, fat16_cluster_free);
        if (!follows)
            return value >= fat16_cluster_last_min ? 1 : 0;  // else a damaged chain
        cluster_num = value;
    }
    return 0;
}

uint8_t fat16_terminate_clusters(const fat16_fs_struct* fs, uint16_t cluster_num)
{
    if (!fat16_cluster_valid(fs, cluster_num))
        return 0;
    const uint16_t next = fat16_get_next_cluster(fs, cluster_num);
    if (!write_entry(fs, cluster_num, fat16_cluster_last))
        return 0;
    if (next == 0)
        return 1;
    return fat16_free_clusters(fs, next);
}

uint32_t fat16_get_fs_size(const fat16_fs_struct* fs)
{
    if (fs == nullptr)
        return 0;
    return (fs->header.fat_size / 2 - 2) * fs->header.cluster_size;
}

uint8_t fat16_get_fs_free_callback(uint8_t* buffer, card_place place, void* p)
{
    (void)place;
    fat16_usage_count_callback_arg* arg = static_cast<fat16_usage_count_callback_arg*>(p);
    for (uint8_t i = 0; i + 1 < arg->buffer_size; i = static_cast<uint8_t>(i + 2)) {
        if (le16_load(buffer + i) == fat16_cluster_free)
            ++arg->cluster_count;
    }
    return 1;
}

uint32_t fat16_get_fs_free(const fat16_fs_struct* fs)
{
    if (fs == nullptr)
        return 0;
    fat16_usage_count_callback_arg arg;
    arg.cluster_count = 0;
    arg.buffer_size = free_count_piece;
    uint8_t buffer[free_count_piece];

    uint32_t offset = fs->header.fat_offset;
    uint32_t left = fs->header.fat_size;
    while (left >= free_count_piece) {
        uint32_t run = left < free_count_run ? left : free_count_run;
        run -= run % free_count_piece;
        if (!ref_read_interval(fs->partition, offset, buffer, free_count_piece, static_cast<uint16_t>(run),
                               fat16_get_fs_free_callback, &arg))
            return 0;
        offset += run;
        left -= run;
    }
    if (left > 0) {
        // The last entries, fewer than a whole piece.
        if (!ref_read(fs->partition, offset, buffer, static_cast<uint16_t>(left)))
            return 0;
        fat16_usage_count_callback_arg tail;
        tail.cluster_count = 0;
        tail.buffer_size = static_cast<uint8_t>(left);
        fat16_get_fs_free_callback(buffer, ref_place(offset), &tail);
        arg.cluster_count = static_cast<uint16_t>(arg.cluster_count + tail.cluster_count);
    }
    return static_cast<uint32_t>(arg.cluster_count) * fs->header.cluster_size;
}
