// FAT16 and FAT32 volume and cluster chains.
//
// Owns the volume handle and the FAT in use. Calls only the partition's
// device functions; every FAT block it changes goes to every copy of a
// mirrored FAT when the change is done (through the device's block copy).
// Hands up mounting, chain following, allocation, freeing, cutting and the
// size/free counts. Every cluster number taken from the FAT is checked
// against the volume's cluster count, so a damaged chain ends there instead
// of sending accesses outside the FAT or the data region; a FAT read that
// fails is told apart from a chain's end. On FAT16 allocation walks the FAT
// from the volume's free mark, below which every cluster is taken, so it
// finds the same first free clusters as a walk from the start. On FAT32 the
// walk starts at the FSInfo sector's next-free hint, checked at mount by a
// search of a bounded number of FAT blocks, and wraps round.
#include "storage/fat16_volume.h"

#include <cstdlib>
#include <cstring>

#include "board/rprintf.h"
#include "storage/le.h"

uint32_t fat16_writes = 0;

namespace {

constexpr uint32_t partition_sector_size = 512;
// Clusters of up to 64 KiB (128 sectors of 512 bytes).
constexpr uint32_t fat16_max_cluster_size = 65536;
// Interval reads take a 16-bit length; runs of whole 32-byte pieces.
constexpr uint16_t free_count_piece = 32;
constexpr uint16_t free_count_run = 65504;
static_assert(free_count_run % free_count_piece == 0, "runs are whole pieces");

uint8_t entry_bytes(const fat16_fs_struct* fs)
{
    return fs->header.fat32 ? 4 : 2;
}

uint32_t last_cluster(const fat16_fs_struct* fs)
{
    return fs->header.fat_size / entry_bytes(fs) - 1;
}

// Entry numbers reach 0x0FFFFFF6 at most, so entry bytes fit 32 bits.
card_place entry_place(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    return card_place_of(fs->header.fat_block, entry_bytes(fs) * cluster_num);
}

uint32_t device_starts(const fat16_fs_struct* fs)
{
    return fs->partition->device_starts != nullptr ? fs->partition->device_starts() : 0;
}

// The changed FAT block goes to every copy of the FAT once its changes are
// done: before the FAT layer turns to another FAT block and at the end of
// each operation that changes the FAT. 1 when nothing waits or it went out.
uint8_t fat_copies_in_step(const fat16_fs_struct* fs)
{
    const card_block block = fs->fat_block_pending;
    if (block == 0)
        return 1;
    fs->fat_block_pending = 0;
    return fs->partition->device_write_copies(block, fs->header.fat_area_blocks, fs->header.fat_mirrors);
}

// Before the FAT layer reads or writes FAT block `block`.
uint8_t turn_to_fat_block(const fat16_fs_struct* fs, card_block block)
{
    if (fs->fat_block_pending == block)
        return 1;
    return fat_copies_in_step(fs);
}

// The entry as stored: 16 bits, or all 32 bits on FAT32.
uint8_t read_raw_entry(const fat16_fs_struct* fs, uint32_t cluster_num, uint32_t* raw)
{
    uint8_t bytes[4];
    const card_place at = entry_place(fs, cluster_num);
    if (!turn_to_fat_block(fs, at.block) || !fs->partition->device_read(at.block, at.at, bytes, entry_bytes(fs)))
        return 0;
    *raw = fs->header.fat32 ? le32_load(bytes) : le16_load(bytes);
    return 1;
}

// The entry's value: on FAT32 its low 28 bits.
uint8_t read_entry(const fat16_fs_struct* fs, uint32_t cluster_num, uint32_t* value)
{
    if (!read_raw_entry(fs, cluster_num, value))
        return 0;
    if (fs->header.fat32)
        *value &= fat32_entry_mask;
    return 1;
}

uint32_t end_mark(const fat16_fs_struct* fs)
{
    return fs->header.fat32 ? fat32_cluster_last : fat16_cluster_last;
}

// Reserved and bad entries: neither a link nor an end.
uint8_t entry_reserved(const fat16_fs_struct* fs, uint32_t value)
{
    if (fs->header.fat32)
        return value >= fat32_cluster_reserved_min && value <= fat32_cluster_bad;
    return value >= fat16_cluster_reserved_min && value <= fat16_cluster_bad;
}

uint8_t entry_last(const fat16_fs_struct* fs, uint32_t value)
{
    return value >= (fs->header.fat32 ? fat32_cluster_last_min : fat16_cluster_last_min);
}

uint8_t mark_valid(const fat16_fs_struct* fs)
{
    return fs->free_mark.inits == device_starts(fs);
}

// On FAT16 the mark holds for the card it was found on only. On FAT32 it is
// only where the walk starts, which wraps round, so it serves after a new
// start as well: an interval wake-up does not walk the FAT anew.
uint8_t mark_usable(const fat16_fs_struct* fs)
{
    return fs->header.fat32 || mark_valid(fs);
}

// On FAT16 every cluster below cluster_num is known to be taken; on FAT32
// the next walk starts there.
void set_mark(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    fs->free_mark.cluster = cluster_num;
    fs->free_mark.inits = device_starts(fs);
}

// The first cluster that may be free.
uint32_t lowest_candidate(const fat16_fs_struct* fs)
{
    return mark_usable(fs) && fs->free_mark.cluster > 2 && fs->free_mark.cluster <= last_cluster(fs)
               ? fs->free_mark.cluster
               : 2;
}

}  // namespace

// Before the first change of a FAT32 volume (its FAT or a directory), the
// FSInfo free count is marked unknown (a PC counts anew) and the next-free
// hint set where our allocation stands (the mark, checked at mount and moved
// past the cluster an allocation takes before it writes), so that neither
// misleads whoever mounts the card next; the backup FSInfo sector gets the
// same. The cached FSInfo block reaches the card before the block that
// follows. The logger changes a volume first when it creates its log, at
// start-up, so logging itself never waits for these writes.
uint8_t fat16_retire_fsinfo(const fat16_fs_struct* fs)
{
    if (!fs->fsinfo_pending)
        return 1;
    uint8_t fields[8];
    le32_store(fields, fsinfo_unknown);
    le32_store(fields + 4, lowest_candidate(fs));
    if (!fs->partition->device_write(fs->header.fsinfo_block, fsinfo_free_count, fields, sizeof(fields)))
        return 0;
    if (fs->header.fsinfo_backup_block != 0 &&
        !fs->partition->device_write(fs->header.fsinfo_backup_block, fsinfo_free_count, fields, sizeof(fields)))
        return 0;
    fs->fsinfo_pending = 0;
    return 1;
}

namespace {

uint8_t write_entry(const fat16_fs_struct* fs, uint32_t cluster_num, uint32_t value)
{
    ++fat16_writes;
    // A cluster set free (even by a write that fails) may lie below the mark.
    if (value == fat16_cluster_free && mark_usable(fs) && cluster_num < fs->free_mark.cluster)
        fs->free_mark.cluster = cluster_num;
    if (!fat16_retire_fsinfo(fs))
        return 0;
    uint8_t raw[4];
    const card_place at = entry_place(fs, cluster_num);
    if (fs->header.fat32) {
        uint32_t old;
        if (!read_raw_entry(fs, cluster_num, &old))
            return 0;
        le32_store(raw, (old & ~fat32_entry_mask) | (value & fat32_entry_mask));
    } else if (!turn_to_fat_block(fs, at.block)) {
        return 0;
    } else {
        le16_store(raw, static_cast<uint16_t>(value));
    }
    if (fs->mirroring)
        fs->fat_block_pending = at.block;
    return fs->partition->device_write(at.block, at.at, raw, entry_bytes(fs));
}

// Sets the free mark at the volume's first free cluster. A failed read
// leaves the mark where it was.
void find_free_mark(const fat16_fs_struct* fs)
{
    const uint32_t last = last_cluster(fs);
    uint32_t c = 2;
    uint32_t value = fat16_cluster_last;
    while (c <= last && read_entry(fs, c, &value) && value != fat16_cluster_free)
        ++c;
    if (c > last || value == fat16_cluster_free)
        set_mark(fs, c);
}

// FAT32: the first free cluster from `from` to the end of from's FAT block
// (or the volume's last cluster) in *found (0: none); 0 when the read fails.
constexpr uint32_t fat32_entries_per_block = device_block_size / 4;

uint8_t free_in_block(const fat16_fs_struct* fs, uint32_t from, uint32_t* found)
{
    const uint32_t last = last_cluster(fs);
    uint32_t end = (from / fat32_entries_per_block + 1) * fat32_entries_per_block - 1;
    if (end > last)
        end = last;
    *found = 0;
    for (uint32_t c = from; c <= end; ++c) {
        uint32_t value;
        if (!read_entry(fs, c, &value))
            return 0;
        if (value == fat16_cluster_free) {
            *found = c;
            return 1;
        }
    }
    return 1;
}

// FAT32: the FSInfo hint checked before anything is allocated. Devices that
// never update FSInfo leave it at 2 or wherever it once was, and a walk from
// there through a full FAT would read thousands of blocks while the logger
// waits. The hint's own FAT block is read; when it holds no free cluster at
// or behind the hint, the FAT blocks behind it are searched by halving, as
// volumes are filled from the front: the last block first, then the middle
// of the part between a block without a free cluster and one with. So the
// search reads at most 2 + log2(FAT blocks) blocks (15 on a 32 GB volume
// with 32 KiB clusters, 7.6 thousand FAT blocks), and the mark goes to the
// first free cluster of the block found. A FAT whose last block holds no
// free cluster keeps the hint (the walk wraps round as ever); a failed read
// leaves the mark where it was.
void check_hint(const fat16_fs_struct* fs)
{
    const uint32_t last = last_cluster(fs);
    uint32_t from = lowest_candidate(fs);
    uint32_t found;
    if (!free_in_block(fs, from, &found))
        return;
    if (found == 0) {
        uint32_t low = from / fat32_entries_per_block;  // no free cluster at or behind `from` here
        uint32_t high = last / fat32_entries_per_block;
        uint32_t in_high;
        if (high == low || !free_in_block(fs, high * fat32_entries_per_block, &in_high) || in_high == 0)
            return;
        while (high - low > 1) {
            const uint32_t middle = low + (high - low) / 2;
            uint32_t in_middle;
            if (!free_in_block(fs, middle * fat32_entries_per_block, &in_middle))
                return;
            if (in_middle != 0) {
                high = middle;
                in_high = in_middle;
            } else {
                low = middle;
            }
        }
        found = in_high;
    }
    set_mark(fs, found);
}

// The link to a new chain must reach the card no earlier than the chain's
// own entries, or a cut leaves the file pointing at a free cluster. Blocks
// the walk left behind are already on the card; the cached block goes out
// whole, and a card that loses power while programming it may keep its
// first half only. So when the link lies in that first half and the chain's
// highest entry in the second, the chain is written back on its own first
// (to its own place only: the copies get the block once the link is in).
void program_chain_before_link(const fat16_fs_struct* fs, uint32_t link_cluster, uint32_t head)
{
    const card_place link = entry_place(fs, link_cluster);
    const card_place chain = entry_place(fs, head);
    const uint32_t half = device_block_size / 2;
    if (link.block == chain.block && link.at < half && chain.at >= half && fs->partition->device_sync != nullptr)
        fs->partition->device_sync();
}

}  // namespace

uint32_t fat16_card_state(const fat16_fs_struct* fs)
{
    return fat16_writes + device_starts(fs);
}

uint8_t fat16_cluster_valid(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    return fs != nullptr && cluster_num >= 2 && cluster_num <= last_cluster(fs);
}

// Clusters are whole blocks; a cluster's first byte lies as far into its
// block as cluster 2's.
card_place fat16_cluster_place(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    const card_place zero = fs->header.cluster_zero;
    return {zero.block + (cluster_num - 2) * (fs->header.cluster_size >> device_block_shift), zero.at};
}

uint32_t fat16_cluster_of_place(const fat16_fs_struct* fs, card_place place, uint32_t* within)
{
    const card_place zero = fs->header.cluster_zero;
    uint32_t block = place.block - zero.block;
    uint32_t rest = place.at;
    if (rest < zero.at) {
        --block;
        rest += device_block_size;
    }
    rest -= zero.at;
    const uint32_t blocks_per_cluster = fs->header.cluster_size >> device_block_shift;
    const uint32_t cluster = block / blocks_per_cluster;
    *within = ((block - cluster * blocks_per_cluster) << device_block_shift) + rest;
    return cluster + 2;
}

uint8_t fat16_in_data_region(const fat16_fs_struct* fs, card_place place)
{
    return !card_place_before(place, fs->header.cluster_zero);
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
    if (fs->header.fat32) {
        // The header left the FSInfo hint in the mark; lowest_candidate
        // takes it only when it names a cluster of the volume.
        fs->free_mark.inits = device_starts(fs);
        fs->fsinfo_pending = fs->header.fsinfo_block != 0;
        check_hint(fs);
    } else {
        // Found now, so that the first allocation of a log does not walk a
        // nearly full FAT while the receiver's data waits.
        fs->free_mark.inits = device_starts(fs) - 1;
        find_free_mark(fs);
    }
    // Through a device that copies blocks, every FAT block changed goes to
    // every copy of a mirrored FAT.
    fs->mirroring = partition->device_write_copies != nullptr && fs->header.fat_mirrors > 1;
    return fs;
}

void fat16_close(fat16_fs_struct* fs)
{
    free(fs);
}

namespace {

// An FSInfo sector's three signatures; its next-free hint in *hint.
uint8_t fsinfo_sound(const partition_struct* partition, card_block block, uint32_t* hint)
{
    uint8_t sig[4];
    if (!partition->device_read(block, fsinfo_lead_signature, sig, 4) || le32_load(sig) != fsinfo_lead_value)
        return 0;
    uint8_t tail[512 - fsinfo_struct_signature];
    if (!partition->device_read(block, fsinfo_struct_signature, tail, sizeof(tail)) ||
        le32_load(tail) != fsinfo_struct_value ||
        le32_load(tail + (fsinfo_trail_signature - fsinfo_struct_signature)) != fsinfo_trail_value)
        return 0;
    *hint = le32_load(tail + (fsinfo_next_free - fsinfo_struct_signature));
    return 1;
}

// The FAT32 part of the boot sector and the FSInfo sector: 1 when they are
// sound, with root cluster, FSInfo place and hint, the backup FSInfo's place
// (when the backup boot sector's copy of it is sound), active FAT and copies
// to write filled in.
uint8_t read_header32(fat16_fs_struct* fs, card_block volume_start, uint16_t blocks_per_sector,
                      uint16_t reserved_sectors, uint8_t fat_copies, uint32_t* sectors_per_fat)
{
    partition_struct* partition = fs->partition;
    uint8_t ext[boot32_header_length];
    if (!partition->device_read(volume_start, boot32_sectors_per_fat, ext, sizeof(ext)))
        return 0;
    auto field = [&ext](uint8_t offset) { return ext + (offset - boot32_sectors_per_fat); };
    *sectors_per_fat = le32_load(field(boot32_sectors_per_fat));
    const uint16_t ext_flags = le16_load(field(boot32_ext_flags));
    const uint16_t fsinfo_sector = le16_load(field(boot32_fsinfo_sector));
    const uint16_t backup_sector = le16_load(field(boot32_backup_boot_sector));
    if (*sectors_per_fat == 0 || le16_load(field(boot32_version)) != 0)
        return 0;
    fat16_header_struct& h = fs->header;
    h.root_cluster = le32_load(field(boot32_root_cluster));
    // One active FAT: only that one is written; it must exist.
    h.fat_mirrors = fat_copies;
    if (ext_flags & ext_flags_single_fat) {
        const uint8_t active = ext_flags & ext_flags_active_mask;
        if (active >= fat_copies)
            return 0;
        h.fat_block += active * *sectors_per_fat * blocks_per_sector;
        h.fat_mirrors = 1;
    }
    // The FSInfo sector lies in the reserved area behind the boot sector
    // and carries its three signatures.
    if (fsinfo_sector == 0 || fsinfo_sector >= reserved_sectors)
        return 0;
    h.fsinfo_block = volume_start + static_cast<uint32_t>(fsinfo_sector) * blocks_per_sector;
    if (!fsinfo_sound(partition, h.fsinfo_block, &fs->free_mark.cluster))
        return 0;
    // The backup boot sector's FSInfo lies as far behind it as the FSInfo
    // behind the boot sector; a backup that is not an FSInfo is left alone.
    const uint32_t backup_fsinfo = static_cast<uint32_t>(backup_sector) + fsinfo_sector;
    uint32_t backup_hint;
    if (backup_sector != 0 && backup_fsinfo < reserved_sectors && backup_sector != fsinfo_sector) {
        const card_block at = volume_start + backup_fsinfo * blocks_per_sector;
        if (fsinfo_sound(partition, at, &backup_hint))
            h.fsinfo_backup_block = at;
    }
    return 1;
}

}  // namespace

uint8_t fat16_read_header(fat16_fs_struct* fs)
{
    if (fs == nullptr)
        return 0;
    partition_struct* partition = fs->partition;
    if (partition == nullptr) {
        rprintf("Partition = 0\n\r");
        return 0;
    }

    const card_block partition_start = partition->offset;
    uint8_t boot[boot_header_length];
    if (!partition->device_read(partition_start, boot_bytes_per_sector, boot, sizeof(boot)))
        return 0;
    auto field = [&boot](uint8_t offset) { return boot + (offset - boot_bytes_per_sector); };

    const uint16_t bytes_per_sector = le16_load(field(boot_bytes_per_sector));
    const uint8_t sectors_per_cluster = *field(boot_sectors_per_cluster);
    const uint16_t reserved_sectors = le16_load(field(boot_reserved_sectors));
    const uint8_t fat_copies = *field(boot_fat_copies);
    const uint16_t max_root_entries = le16_load(field(boot_max_root_entries));
    const uint16_t sector_count_16 = le16_load(field(boot_sector_count_16));
    const uint16_t sectors_per_fat_16 = le16_load(field(boot_sectors_per_fat));
    const uint32_t sector_count = le32_load(field(boot_sector_count));

    const uint32_t total = sector_count != 0 ? sector_count : sector_count_16;
    if (total == 0)
        return 0;
    // Sizes every later place is built from. A sector shorter than the
    // card's block would put the FAT inside the boot sector; places are
    // block numbers.
    if (bytes_per_sector < partition_sector_size || bytes_per_sector % partition_sector_size != 0)
        return 0;
    const uint16_t blocks_per_sector = static_cast<uint16_t>(bytes_per_sector >> device_block_shift);
    // The volume lies inside the 2 TiB that block numbers reach, and a
    // volume larger than its partition table entry would reach into
    // whatever lies behind the partition (0: no table, length unknown).
    // (Divisions, not 64-bit products: the target has no 64-bit multiply.)
    if (total > 0xFFFFFFFFu / blocks_per_sector)
        return 0;
    const card_block total_blocks = total * blocks_per_sector;
    if (partition_start > 0xFFFFFFFFu - total_blocks || (partition->length != 0 && total_blocks > partition->length))
        return 0;
    const uint32_t cluster_bytes = static_cast<uint32_t>(sectors_per_cluster) * bytes_per_sector;
    if (cluster_bytes == 0 || cluster_bytes > fat16_max_cluster_size)
        return 0;

    // The boot sector is itself reserved and there is a FAT: with either
    // field 0 the FAT (or the root directory) would lie on the boot sector
    // (or the FAT), and writes to it would destroy the volume's header.
    if (reserved_sectors == 0 || fat_copies == 0)
        return 0;

    fat16_header_struct& h = fs->header;
    memset(&h, 0, sizeof(h));
    h.fat_block = partition_start + static_cast<uint32_t>(reserved_sectors) * blocks_per_sector;
    // A 16-bit sectors-per-FAT of 0 marks a FAT32 boot sector, with its
    // extension behind the common fields; its root directory is a chain.
    uint32_t sectors_per_fat = sectors_per_fat_16;
    h.fat_mirrors = fat_copies;
    const uint8_t fat32_layout = sectors_per_fat_16 == 0;
    if (fat32_layout && (max_root_entries != 0 || !read_header32(fs, partition_start, blocks_per_sector,
                                                                 reserved_sectors, fat_copies, &sectors_per_fat)))
        return 0;

    const uint32_t root_sectors =
        (static_cast<uint32_t>(max_root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
    // The reserved sectors, the FATs and the root directory leave room for
    // data: fixed + sectors_per_fat * fat_copies < total, without overflow.
    const uint32_t fixed = reserved_sectors + root_sectors;
    if (fixed >= total || sectors_per_fat > (total - fixed - 1) / fat_copies)
        return 0;
    const uint32_t fats = sectors_per_fat * fat_copies;
    const uint32_t overhead = fixed + fats;
    const uint32_t data_sector_count = total - overhead;
    const uint32_t data_cluster_count = data_sector_count / sectors_per_cluster;
    // The FAT type follows from the cluster count alone; each layout must
    // carry the type its count gives.
    if (fat32_layout ? data_cluster_count <= fat16_max_clusters || data_cluster_count > fat32_max_clusters
                     : data_cluster_count < fat16_min_clusters || data_cluster_count > fat16_max_clusters)
        return 0;
    h.fat32 = fat32_layout;
    // The FAT area must hold an entry for every cluster, else chains would
    // reach into the next FAT copy or the root directory.
    const uint32_t fat_size = (fat32_layout ? 4 : 2) * (data_cluster_count + 2);
    h.fat_area_blocks = sectors_per_fat * blocks_per_sector;
    if (h.fat_area_blocks < (fat_size + device_block_size - 1) >> device_block_shift)
        return 0;
    if (fat32_layout && (h.root_cluster < 2 || h.root_cluster > data_cluster_count + 1))
        return 0;

    h.size_blocks = total_blocks;
    h.fat_size = fat_size;
    h.sector_size = bytes_per_sector;
    h.cluster_size = cluster_bytes;
    h.root_dir_block = partition_start + (reserved_sectors + fats) * blocks_per_sector;
    h.cluster_zero = card_place_of(h.root_dir_block, static_cast<uint32_t>(max_root_entries) * 32);

    partition->type = fat32_layout ? partition_type_fat32 : partition_type_fat16;
    return 1;
}

uint8_t fat16_next_cluster(const fat16_fs_struct* fs, uint32_t cluster_num, uint32_t* next)
{
    *next = 0;
    if (!fat16_cluster_valid(fs, cluster_num))
        return 1;
    uint32_t value;
    if (!read_entry(fs, cluster_num, &value))
        return 0;
    // Free, reserved, bad and end-of-chain entries, and numbers that name
    // no cluster of this volume, all end the chain.
    if (fat16_cluster_valid(fs, value))
        *next = value;
    return 1;
}

uint32_t fat16_get_next_cluster(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    uint32_t next;
    return fat16_next_cluster(fs, cluster_num, &next) ? next : 0;
}

uint32_t fat16_append_clusters(const fat16_fs_struct* fs, uint32_t cluster_num, uint16_t count)
{
    if (fs == nullptr || count == 0)
        return 0;
    uint32_t head = 0;
    uint16_t taken = 0;
    uint8_t ok = 1;
    // Entries 0 and 1 are not clusters; a card whose FAT was never
    // initialised may hold 0 there, so the walk starts at 2 at the lowest.
    const uint32_t last = last_cluster(fs);
    uint32_t c = lowest_candidate(fs);
    // FAT32's mark is a hint: the walk wraps round to cluster 2 and ends
    // where it began.
    uint32_t steps = fs->header.fat32 ? last - 1 : last + 1 - c;
    for (; steps > 0 && taken < count; --steps, c = fs->header.fat32 && c == last ? 2 : c + 1) {
        uint32_t value;
        if (!read_entry(fs, c, &value)) {
            ok = 0;
            break;
        }
        if (value != fat16_cluster_free)
            continue;
        // The mark stands behind the cluster before it is written, so that
        // the FSInfo hint, set by the first write, says where allocation
        // stands.
        set_mark(fs, fs->header.fat32 && c == last ? 2 : c + 1);
        if (!write_entry(fs, c, head == 0 ? end_mark(fs) : head)) {
            ok = 0;
            break;
        }
        head = c;
        ++taken;
    }
    // Every cluster the walk passed is taken now; where a read or a write
    // failed, that cluster is not known. Freeing the clusters of a failed
    // walk below lowers the mark again.
    set_mark(fs, c);
    if (ok && taken == count && fat16_cluster_valid(fs, cluster_num)) {
        // Only an end of a chain is linked onto: an entry that says more
        // would be cut off with everything behind it.
        uint32_t value;
        ok = read_entry(fs, cluster_num, &value) && entry_last(fs, value);
        if (ok) {
            program_chain_before_link(fs, cluster_num, head);
            ok = write_entry(fs, cluster_num, head);
        }
    }
    if (!ok || taken < count) {
        if (head != 0)
            fat16_free_clusters(fs, head);
        fat_copies_in_step(fs);
        return 0;
    }
    return fat_copies_in_step(fs) ? head : 0;
}

namespace {

uint8_t free_chain(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    // A chain can hold each cluster once; more steps mean a loop.
    uint32_t steps = last_cluster(fs);
    while (steps-- > 0) {
        uint32_t value;
        if (!read_entry(fs, cluster_num, &value))
            return 0;
        if (value == fat16_cluster_free)
            return 1;
        // A number that names a cluster of the volume is followed, as a
        // read follows it: on the largest FAT16 volumes that takes in 0xFFF0
        // to 0xFFF5.
        const uint8_t follows = fat16_cluster_valid(fs, value);
        if (!follows && entry_reserved(fs, value))
            return 0;
        write_entry(fs, cluster_num, fat16_cluster_free);
        if (!follows)
            return entry_last(fs, value);  // else a damaged chain: 0
        cluster_num = value;
    }
    return 0;
}

}  // namespace

uint8_t fat16_free_clusters(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    if (!fat16_cluster_valid(fs, cluster_num))
        return 0;
    const uint8_t freed = free_chain(fs, cluster_num);
    return fat_copies_in_step(fs) && freed;
}

uint8_t fat16_terminate_clusters(const fat16_fs_struct* fs, uint32_t cluster_num)
{
    if (!fat16_cluster_valid(fs, cluster_num))
        return 0;
    uint32_t next;
    if (!fat16_next_cluster(fs, cluster_num, &next))
        return 0;
    uint8_t ok = write_entry(fs, cluster_num, end_mark(fs));
    if (ok && next != 0)
        ok = free_chain(fs, next);
    return fat_copies_in_step(fs) && ok;
}

namespace {

uint32_t bytes_or_saturated(uint64_t bytes)
{
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

}  // namespace

uint32_t fat16_get_fs_size(const fat16_fs_struct* fs)
{
    if (fs == nullptr)
        return 0;
    return bytes_or_saturated(static_cast<uint64_t>(last_cluster(fs) - 1) * fs->header.cluster_size);
}

uint8_t fat16_get_fs_free_callback(uint8_t* buffer, card_place place, void* p)
{
    (void)place;
    fat16_usage_count_callback_arg* arg = static_cast<fat16_usage_count_callback_arg*>(p);
    for (uint8_t i = 0; i + arg->entry_size <= arg->buffer_size; i = static_cast<uint8_t>(i + arg->entry_size)) {
        const uint32_t value = arg->entry_size == 4 ? le32_load(buffer + i) & fat32_entry_mask : le16_load(buffer + i);
        if (value == fat16_cluster_free)
            ++arg->cluster_count;
    }
    return 1;
}

uint32_t fat16_get_fs_free(const fat16_fs_struct* fs)
{
    uint32_t bytes;
    return fat16_count_fs_free(fs, &bytes) ? bytes : 0;
}

uint8_t fat16_count_fs_free(const fat16_fs_struct* fs, uint32_t* bytes)
{
    *bytes = 0;
    if (fs == nullptr)
        return 0;
    fat16_usage_count_callback_arg arg;
    arg.cluster_count = 0;
    arg.buffer_size = free_count_piece;
    arg.entry_size = entry_bytes(fs);
    uint8_t buffer[free_count_piece];

    card_place place{fs->header.fat_block, 0};
    uint32_t left = fs->header.fat_size;
    while (left >= free_count_piece) {
        uint32_t run = left < free_count_run ? left : free_count_run;
        run -= run % free_count_piece;
        if (!fs->partition->device_read_interval(place.block, place.at, buffer, free_count_piece,
                                                 static_cast<uint16_t>(run), fat16_get_fs_free_callback, &arg))
            return 0;
        place = card_place_after(place, run);
        left -= run;
    }
    if (left > 0) {
        // The last entries, fewer than a whole piece.
        if (!fs->partition->device_read(place.block, place.at, buffer, static_cast<uint16_t>(left)))
            return 0;
        fat16_usage_count_callback_arg tail;
        tail.cluster_count = 0;
        tail.buffer_size = static_cast<uint8_t>(left);
        tail.entry_size = arg.entry_size;
        fat16_get_fs_free_callback(buffer, place, &tail);
        arg.cluster_count += tail.cluster_count;
    }
    *bytes = bytes_or_saturated(static_cast<uint64_t>(arg.cluster_count) * fs->header.cluster_size);
    return 1;
}

uint32_t fat16_dir_cluster(const fat16_fs_struct* fs, uint32_t entry_cluster)
{
    return entry_cluster == 0 ? fs->header.root_cluster : entry_cluster;
}
