// FAT16 geometry and cluster chains over the memory device: hand-made boot
// sectors at the format's borders, real FAT12/FAT32/FAT16 boot sectors from
// mkfs.fat, and chain operations on a mkfs.fat volume checked against
// fsck.fat and mdir.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include <unistd.h>

#include "card_fixture.h"
#include "storage/fat16_volume.h"
#include "storage/le.h"

using namespace storage_test;

namespace {

// The boot sector fields the driver derives its layout from, with the expected outcome. clusters
// is the data cluster count the layout works out to, and rows that are refused or do not check it
// hold 0.
struct Geometry {
    const char* name;
    uint16_t bps;
    uint8_t spc;
    uint16_t reserved;
    uint8_t fats;
    uint16_t root_entries;
    uint16_t total16;
    uint32_t total32;
    uint16_t spf;
    uint32_t part_offset;
    bool accepted;
    uint32_t clusters;
};

// Builds only the fields needed to mount, each at its fixed place in the boot sector. mem ends
// right behind that sector, so the FAT and data area exist only as numbers, and a volume of 64 MiB
// costs a few kilobytes.
void put_boot_sector(const Geometry& g)
{
    mem.assign((g.part_offset + 1) * 512, 0);
    uint8_t* b = mem.data() + g.part_offset * 512;
    b[0] = 0xEB;
    le16_store(b + 0x0B, g.bps);
    b[0x0D] = g.spc;
    le16_store(b + 0x0E, g.reserved);
    b[0x10] = g.fats;
    le16_store(b + 0x11, g.root_entries);
    le16_store(b + 0x13, g.total16);
    b[0x15] = 0xF8;
    le16_store(b + 0x16, g.spf);
    le32_store(b + 0x20, g.total32);
    // The signature 0x55 0xAA closes a valid boot sector.
    b[510] = 0x55;
    b[511] = 0xAA;
}

class FatGeometry : public ::testing::TestWithParam<Geometry> {};

// The partition starts with type 0x0B so that a change can be seen: mounting must set it to 6, and
// a refusal must leave it as it was.
TEST_P(FatGeometry, MountOrRefuse)
{
    const Geometry& g = GetParam();
    put_boot_sector(g);
    partition_struct part{mem_read, mem_read_interval, mem_write, 0x0B, g.part_offset, 0};
    diagnostics.clear();
    fat16_fs_struct* vol = fat16_open(&part);
    ASSERT_EQ(vol != nullptr, g.accepted);
    if (vol == nullptr) {
        EXPECT_EQ(part.type, 0x0B);
        return;
    }
    EXPECT_EQ(part.type, 6);
    // Each cluster has a two-byte entry, and entries 0 and 1 are reserved, which adds the 4 bytes.
    EXPECT_EQ(vol->header.fat_size, 2 * g.clusters + 4);
    EXPECT_EQ(fat16_get_fs_size(vol), g.clusters * g.spc * g.bps);
    fat16_close(vol);
}

// With one-sector clusters, a total of kSmall + n sectors leaves exactly n clusters. Sixteen FAT
// sectors hold 4096 entries, enough for 4085 + 2, and the 512 root entries of 32 bytes take 32
// sectors.
constexpr uint32_t kSmall = 1 + 2 * 16 + 32;   // reserved + FATs + root, 16-sector FATs
// 256 FAT sectors hold 65536 entries, which covers the upper border of 65524 clusters and their
// two reserved entries.
constexpr uint32_t kLarge = 1 + 2 * 256 + 32;  // with 256-sector FATs

// The worked example has (131072 - 4 - 2 * 128 - 32) / 4 = 32695 clusters. The type follows from
// the count alone: 4085 to 65524 is FAT16. Other rows break one rule each; in
// "fat_too_small_for_clusters" 15 sectors hold 3840 entries, fewer than the 4087 needed.
INSTANTIATE_TEST_SUITE_P(
    Borders, FatGeometry,
    ::testing::Values(
        Geometry{"worked_example", 512, 4, 4, 2, 512, 0, 131072, 128, 63, true, 32695},
        Geometry{"clusters_4084_is_fat12", 512, 1, 1, 2, 512, 0, kSmall + 4084, 16, 0, false, 0},
        Geometry{"clusters_4085", 512, 1, 1, 2, 512, 0, kSmall + 4085, 16, 0, true, 4085},
        Geometry{"clusters_65524", 512, 1, 1, 2, 512, 0, kLarge + 65524, 256, 0, true, 65524},
        Geometry{"clusters_65525_is_fat32", 512, 1, 1, 2, 512, 0, kLarge + 65525, 256, 0, false, 0},
        Geometry{"count_16_bit_used_when_32_is_0", 512, 1, 1, 2, 512, kSmall + 4085, 0, 16, 0, true, 4085},
        Geometry{"count_32_bit_wins_when_both_set", 512, 1, 1, 2, 512, 100, kSmall + 4085, 16, 0, true, 4085},
        Geometry{"fat32_sectors_per_fat_0", 512, 8, 32, 2, 0, 0, 1000000, 0, 0, false, 0},
        Geometry{"both_counts_0", 512, 1, 1, 2, 512, 0, 0, 16, 0, false, 0},
        Geometry{"sectors_per_cluster_0", 512, 0, 1, 2, 512, 0, kSmall + 4085, 16, 0, false, 0},
        Geometry{"bytes_per_sector_0", 0, 1, 1, 2, 512, 0, kSmall + 4085, 16, 0, false, 0},
        Geometry{"clusters_of_64k", 512, 128, 1, 2, 512, 0, 1 + 2 * 40 + 32 + 128 * 5000, 40, 0, true, 5000},
        Geometry{"clusters_of_128k", 1024, 128, 1, 2, 512, 0, 1 + 2 * 20 + 16 + 128 * 5000, 20, 0, false, 0},
        Geometry{"clusters_of_32k", 512, 64, 1, 2, 512, 0, 1 + 2 * 40 + 32 + 64 * 5000, 40, 0, true, 5000},
        Geometry{"fat_too_small_for_clusters", 512, 1, 1, 2, 512, 0, 1 + 2 * 15 + 32 + 4085, 15, 0, false, 0},
        Geometry{"layout_larger_than_volume", 512, 1, 5000, 2, 512, 0, kSmall + 4085, 16, 0, false, 0},
        // Counts that would fit, but the FAT would start on the boot sector,
        // or the root directory on the FAT.
        Geometry{"no_reserved_sector", 512, 1, 0, 2, 512, 0, kSmall - 1 + 4085, 16, 0, false, 0},
        Geometry{"no_fat", 512, 1, 1, 0, 512, 0, 1 + 32 + 4085, 16, 0, false, 0},
        Geometry{"sectors_shorter_than_a_block", 256, 2, 2, 2, 512, 0, 2 + 2 * 32 + 64 + 2 * 4085, 32, 0, false, 0},
        Geometry{"sectors_of_two_blocks", 1024, 1, 1, 2, 512, 0, 1 + 2 * 8 + 16 + 4085, 8, 0, true, 4085}),
    [](const auto& info) { return std::string(info.param.name); });

// The partition table entry's sector count bounds the volume: a boot
// sector that claims more would let writes run past the partition.
TEST(FatGeometryWorked, VolumeMustFitItsPartition)
{
    const Geometry g{"", 512, 4, 4, 2, 512, 0, 131072, 128, 63, true, 0};
    // The volume has 131072 sectors, so a partition of that length just holds it and one sector
    // less must be refused. Length 0 sets no limit.
    const struct {
        uint32_t length;
        bool accepted;
    } rows[] = {{0, true}, {131072, true}, {131073, true}, {131071, false}, {1, false}};
    for (const auto& row : rows) {
        put_boot_sector(g);
        partition_struct part{mem_read, mem_read_interval, mem_write, 6, 63, row.length};
        fat16_fs_struct* vol = fat16_open(&part);
        EXPECT_EQ(vol != nullptr, row.accepted) << "partition of " << row.length << " sectors";
        // Runs for refused rows too, so closing has to accept a null volume.
        fat16_close(vol);
    }
}

// A device whose blocks from shifted_base on are those of the memory image:
// a volume far out on a card of 2 TiB.
card_block shifted_base = 0;
uint8_t shifted_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length)
{
    // The comparison comes first because the subtraction would wrap for a lower block number. A
    // block below the base is answered as a failed read.
    return block >= shifted_base && mem_read(block - shifted_base, at, buffer, length);
}

// Block numbers are 32 bits: a volume that would reach block 0xFFFFFFFF or
// past it is refused (that number means no block; no SD card has it).
TEST(FatGeometryWorked, VolumeMustEndBeforeTheLastBlockNumber)
{
    const Geometry g{"", 512, 4, 4, 2, 512, 0, 131072, 128, 0, true, 0};
    // The volume has 131072 blocks. In the first row the last one is 0xFFFFFFFE, and one block
    // further on it would be 0xFFFFFFFF. In the third row start plus size wraps in 32 bits to
    // 0x1FF00, so a plain comparison of the sum would wrongly let it pass.
    const struct {
        card_block start;
        bool accepted;
    } rows[] = {{0xFFFFFFFFu - 131072, true}, {0xFFFFFFFFu - 131071, false}, {0xFFFFFF00u, false}};
    for (const auto& row : rows) {
        put_boot_sector(g);
        shifted_base = row.start;
        partition_struct part{shifted_read, mem_read_interval, mem_write, 6, row.start, 0};
        fat16_fs_struct* vol = fat16_open(&part);
        EXPECT_EQ(vol != nullptr, row.accepted) << "volume from block " << row.start;
        if (vol != nullptr) {
            // The FAT follows the four reserved sectors, and its block number must be right this
            // far out as well.
            EXPECT_EQ(vol->header.fat_block, row.start + 4);
        }
        fat16_close(vol);
    }
}

// Traces one layout by hand in 512-byte blocks. The FAT starts at 63 + 4 = 67, the root directory
// two FATs of 128 later at 323, and the cluster area 32 later at 355, which is byte 181760. The
// file system size counts only the data: 32695 * 2048 = 66959360.
TEST(FatGeometryWorked, HeaderFields)
{
    put_boot_sector({"", 512, 4, 4, 2, 512, 0, 131072, 128, 63, true, 0});
    partition_struct part{mem_read, mem_read_interval, mem_write, 6, 63, 0};
    fat16_fs_struct* vol = fat16_open(&part);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(byte_offset(vol->header.fat_block), 34304u);
    EXPECT_EQ(vol->header.fat_size, 65394u);
    EXPECT_EQ(vol->header.cluster_size, 2048);
    EXPECT_EQ(byte_offset(vol->header.root_dir_block), 165376u);
    EXPECT_EQ(byte_offset(vol->header.cluster_zero), 181760u);
    EXPECT_EQ(byte_offset(vol->header.size_blocks), 67108864u);
    EXPECT_EQ(fat16_get_fs_size(vol), 66959360u);
    fat16_close(vol);
}

TEST(FatGeometryWorked, RefusalsAreReported)
{
    // The count is one cluster short of FAT16, so the sector itself reads well and the refusal
    // comes from the layout check.
    put_boot_sector({"", 512, 1, 1, 2, 512, 0, kSmall + 4084, 16, 0, false, 0});
    partition_struct part{mem_read, mem_read_interval, mem_write, 6, 0, 0};
    attach(nullptr);
    EXPECT_EQ(fat16_open(&part), nullptr);
    EXPECT_EQ(diagnostics, "Failed Reading Header\r\n\r");
    partition_struct read_only{mem_read, mem_read_interval, nullptr, 6, 0, 0};
    EXPECT_EQ(fat16_open(&read_only), nullptr);
    EXPECT_EQ(fat16_open(nullptr), nullptr);
}

// Real boot sectors of other FAT variants.
struct ToolVolume {
    const char* name;
    const char* mkfs_args;
    uint32_t kib;
    bool accepted;
};

class FatToolVolume : public ::testing::TestWithParam<ToolVolume> {};

// Takes sectors from mkfs.fat, which fills in fields put_boot_sector leaves at 0. The image is a
// bare volume without a partition table, so the partition starts at block 0 and has no length
// limit.
TEST_P(FatToolVolume, MkfsVariants)
{
    if (!have_tools())
        GTEST_SKIP() << "mkfs.fat/mtools not installed";
    const ToolVolume& v = GetParam();
    const std::string img = temp_path(std::string(v.name) + ".img");
    // mkfs.fat -C will not overwrite an existing file, so one left by an earlier run has to go
    // first.
    unlink(img.c_str());
    ASSERT_EQ(shell("mkfs.fat " + std::string(v.mkfs_args) + " -C " + img + " " + std::to_string(v.kib)), 0);
    ASSERT_TRUE(load_file(img, &mem));
    unlink(img.c_str());
    partition_struct part{mem_read, mem_read_interval, mem_write, 0xFF, 0, 0};
    fat16_fs_struct* vol = fat16_open(&part);
    EXPECT_EQ(vol != nullptr, v.accepted);
    fat16_close(vol);
}

INSTANTIATE_TEST_SUITE_P(Variants, FatToolVolume,
                         ::testing::Values(ToolVolume{"fat12", "-F 12", 4096, false},
                                           ToolVolume{"fat32", "-F 32 -s 1", 65536, true},
                                           ToolVolume{"fat16", "-F 16", 65536, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- chains on a mkfs.fat volume in memory --------------------------------

class FatChains : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        img_ = temp_path("chains.img");
        unlink(img_.c_str());
        ASSERT_EQ(shell("mkfs.fat -F 16 -C " + img_ + " 65536"), 0);
        ASSERT_TRUE(load_file(img_, &mem));
        part_ = {mem_read, mem_read_interval, mem_write, 0xFF, 0, 0};
        vol_ = fat16_open(&part_);
        ASSERT_NE(vol_, nullptr);
        // The highest valid cluster number, not the count: 65394 / 2 - 1 = 32696, so clusters 2 to
        // 32696 make up the 32695.
        last_ = static_cast<uint16_t>(vol_->header.fat_size / 2 - 1);
    }
    void TearDown() override
    {
        fat16_close(vol_);
        unlink(img_.c_str());
    }
    uint16_t entry(uint16_t n) const { return le16_load(mem.data() + byte_offset(vol_->header.fat_block) + 2 * n); }
    void set(uint16_t n, uint16_t v) { le16_store(mem.data() + byte_offset(vol_->header.fat_block) + 2 * n, v); }
    // Leaves no cluster free, so a test decides which ones an allocation can find by setting
    // entries back to 0.
    void fill_used()
    {
        for (uint32_t n = 2; n <= last_; ++n)
            set(static_cast<uint16_t>(n), 0xFFFF);
    }
    // Copies only the bytes of the first FAT that hold entries, for comparison with the state
    // after a call.
    std::vector<uint8_t> fat() const
    {
        return {mem.begin() + byte_offset(vol_->header.fat_block),
                mem.begin() + byte_offset(vol_->header.fat_block) + vol_->header.fat_size};
    }

    std::string img_;
    partition_struct part_{};
    fat16_fs_struct* vol_ = nullptr;
    uint16_t last_ = 0;
};

// The search goes upward and links each cluster found to the one before: 5 ends the chain, 7
// points to 5 and 9 to 7. The last one found becomes the head, so 4 is linked to 9 and 9 is
// returned. The new part of the chain therefore runs from high numbers to low.
TEST_F(FatChains, AllocationIsFirstFitLinkedDownward)
{
    fill_used();
    set(5, 0);
    set(7, 0);
    set(9, 0);
    EXPECT_EQ(fat16_append_clusters(vol_, 4, 3), 9);
    EXPECT_EQ(entry(5), 0xFFFF);
    EXPECT_EQ(entry(7), 5);
    EXPECT_EQ(entry(9), 7);
    EXPECT_EQ(entry(4), 9);
    EXPECT_EQ(fat16_get_next_cluster(vol_, 4), 9);
    EXPECT_EQ(fat16_get_next_cluster(vol_, 9), 7);
    EXPECT_EQ(fat16_get_next_cluster(vol_, 5), 0);
}

// An append is all or nothing. When fewer clusters are free than asked for, the ones already taken
// must be free again and cluster 4 must keep its old entry, or space would be lost with no file
// owning it.
TEST_F(FatChains, FailedAllocationChangesNothing)
{
    fill_used();
    std::vector<uint8_t> before = fat();
    EXPECT_EQ(fat16_append_clusters(vol_, 4, 1), 0);  // full
    EXPECT_EQ(fat(), before);
    set(100, 0);
    set(200, 0);
    // Taken again because the two entries were just freed by hand.
    before = fat();
    EXPECT_EQ(fat16_append_clusters(vol_, 4, 3), 0);  // two free, three asked
    EXPECT_EQ(fat(), before);
}

// Parent 0 means there is no chain to extend, as for the first cluster of a file. The search has
// to begin at entry 2, since a 0 in the first two entries does not mean a free cluster.
TEST_F(FatChains, AppendToClusterZeroLinksNothingAndNeverTakesEntriesZeroAndOne)
{
    // A card whose FAT was never initialised holds 0 in entries 0 and 1.
    set(0, 0);
    set(1, 0);
    const uint16_t c = fat16_append_clusters(vol_, 0, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(entry(2), 0xFFFF);
    EXPECT_EQ(entry(0), 0);
    EXPECT_EQ(entry(1), 0);
}

struct NextCase {
    const char* name;
    uint16_t value;
    uint16_t next;
};

class FatNext : public FatChains, public ::testing::WithParamInterface<NextCase> {};

// Only a value from 2 to the last cluster counts as a link. Free, reserved, bad and end marks all
// come back as 0, so a caller following a chain needs just one test to stop.
TEST_P(FatNext, EntryValue)
{
    set(10, GetParam().value);
    EXPECT_EQ(fat16_get_next_cluster(vol_, 10), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Values, FatNext,
                         ::testing::Values(NextCase{"next_cluster", 11, 11}, NextCase{"free", 0, 0},
                                           NextCase{"reserved", 0xFFF0, 0}, NextCase{"bad", 0xFFF7, 0},
                                           NextCase{"end_of_chain", 0xFFFF, 0}, NextCase{"end_low", 0xFFF8, 0},
                                           NextCase{"cluster_one", 1, 0},
                                           // 0xFFEF names no cluster of this 32695-cluster volume
                                           NextCase{"beyond_the_volume", 0xFFEF, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The argument is checked as well as the entry's value: neither the reserved numbers nor the first
// one behind the volume, 32697, may be looked up in the FAT.
TEST_F(FatChains, NextOfReservedClusterNumbers)
{
    EXPECT_EQ(fat16_get_next_cluster(vol_, 0), 0);
    EXPECT_EQ(fat16_get_next_cluster(vol_, 1), 0);
    EXPECT_EQ(fat16_get_next_cluster(vol_, static_cast<uint16_t>(last_ + 1)), 0);
}

// Both chains end without an end mark. Running into a free entry counts as success, as nothing is
// left to free. A bad cluster gives failure and keeps its mark, because freeing it would hand it
// to a later file.
TEST_F(FatChains, FreeingStopsAtFreeAndBadEntries)
{
    set(20, 21);
    set(21, 0);
    EXPECT_EQ(fat16_free_clusters(vol_, 20), 1);
    EXPECT_EQ(entry(20), 0);

    set(30, 31);
    set(31, 0xFFF7);
    set(32, 0xFFFF);
    EXPECT_EQ(fat16_free_clusters(vol_, 30), 0);
    EXPECT_EQ(entry(30), 0);
    EXPECT_EQ(entry(31), 0xFFF7);
}

// Entry 0xFFEE would lie at byte 131036 of a FAT with 65394 bytes in use. Clusters 40 and 41 are
// freed, then the walk has to stop and report failure.
TEST_F(FatChains, DamagedChainNeverReachesBeyondTheFat)
{
    // Cluster 40 points far beyond the last cluster: past the FAT in use.
    set(40, 41);
    set(41, 0xFFEE);
    // Covers everything from the end of the used entries to the cluster area, so a stray write to
    // the other FAT copy or the root directory would show.
    const std::vector<uint8_t> outside(mem.begin() + byte_offset(vol_->header.fat_block) + vol_->header.fat_size,
                                       mem.begin() + byte_offset(vol_->header.cluster_zero));
    EXPECT_EQ(fat16_free_clusters(vol_, 40), 0);
    EXPECT_EQ(entry(40), 0);
    EXPECT_EQ(entry(41), 0);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + byte_offset(vol_->header.fat_block) + vol_->header.fat_size,
                                   mem.begin() + byte_offset(vol_->header.cluster_zero)),
              outside);
    EXPECT_EQ(fat16_terminate_clusters(vol_, 0xFFEE), 0);
}

// Normally a loop ends by itself, as cluster 50 already reads as free when the walk comes round
// again. With the writes lost the links stay in place, and the call must still return and report
// failure.
TEST_F(FatChains, LoopedChainIsFreedOnce)
{
    set(50, 51);
    set(51, 50);
    mem_write_fails = true;  // the writes that would break the loop are lost
    EXPECT_EQ(fat16_free_clusters(vol_, 50), 0);
    mem_write_fails = false;
}

// The given cluster becomes the end of the chain and everything behind it is freed. A cluster that
// already ends its chain is accepted too, and its mark is written as 0xFFFF.
TEST_F(FatChains, TerminateCutsAndFrees)
{
    set(60, 61);
    set(61, 62);
    set(62, 0xFFF8);
    EXPECT_EQ(fat16_terminate_clusters(vol_, 60), 1);
    EXPECT_EQ(entry(60), 0xFFFF);
    EXPECT_EQ(entry(61), 0);
    EXPECT_EQ(entry(62), 0);
    set(70, 0xFFF8);
    EXPECT_EQ(fat16_terminate_clusters(vol_, 70), 1);
    EXPECT_EQ(entry(70), 0xFFFF);
}

// Lets two independent tools judge the same volume. Two files of 70000 bytes take 35 clusters of
// 2048 bytes each, so the free count has something to subtract.
TEST_F(FatChains, SizeAndFreeAgreeWithFsckAndMdir)
{
    // 32695 clusters: 65394 bytes of FAT, not a multiple of the 32-byte pieces.
    ASSERT_NE(vol_->header.fat_size % 32, 0u);
    const std::string host = temp_path("chains.host");
    std::ofstream(host, std::ios::binary) << std::string(70000, 'x');
    // mcopy changes the image on disk, not mem. MTOOLS_SKIP_CHECK keeps mtools from rejecting the
    // image over its geometry checks.
    ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + img_ + " " + host + " ::/A.BIN"), 0);
    ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + img_ + " " + host + " ::/B.BIN"), 0);
    unlink(host.c_str());
    // The image is loaded again under the open volume. Copying files does not move the FAT or the
    // directory, so the layout in vol_ still fits.
    ASSERT_TRUE(load_file(img_, &mem));

    std::string out;
    shell("fsck.fat -n " + img_, &out);
    std::smatch m;
    // fsck.fat prints used and total clusters as a pair, such as 70/32695; -n keeps it from
    // changing the image.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("(\\d+)/(\\d+) clusters"))) << out;
    const uint32_t used = static_cast<uint32_t>(std::stoul(m[1]));
    const uint32_t total = static_cast<uint32_t>(std::stoul(m[2]));
    ASSERT_GT(used, 0u);
    EXPECT_EQ(fat16_get_fs_size(vol_), total * vol_->header.cluster_size);
    EXPECT_EQ(fat16_get_fs_free(vol_), (total - used) * vol_->header.cluster_size);

    shell("MTOOLS_SKIP_CHECK=1 mdir -i " + img_ + " ::/", &out);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("([\\d ]+) bytes free"))) << out;
    std::string digits;
    // mdir groups the digits with spaces, which have to go before the number can be converted.
    for (char c : m[1].str())
        if (c != ' ')
            digits += c;
    EXPECT_EQ(fat16_get_fs_free(vol_), std::stoul(digits));
}

}  // namespace
