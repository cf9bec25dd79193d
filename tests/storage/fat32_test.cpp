// FAT32 volumes as a PC formats them (mkfs.fat -F 32 behind a partition
// table at sector 8192), on a block-addressed card: logging, listing,
// reading, deleting and creating files as on FAT16, checked with mtools and
// fsck.fat; the root directory growing; the FAT entries' top bits; the
// FSInfo sector; the FAT copies; and boot sectors that must be refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "storage/le.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

using namespace storage_test;

namespace {

constexpr uint32_t kStart = 8192;  // the partition's first sector

// Geometry of the volume as mkfs.fat made it, read from its boot sector.
struct Layout {
    uint64_t start;  // byte offset of the volume
    uint32_t bps, reserved, fats, per_fat, root_cluster, fsinfo, total;
    uint8_t spc;
    uint64_t fat(uint32_t k) const { return start + (reserved + uint64_t(k) * per_fat) * bps; }
    uint32_t clusters() const { return (total - reserved - fats * per_fat) / spc; }
};

Layout layout_of(const std::vector<uint8_t>& image)
{
    Layout l{};
    l.start = uint64_t(kStart) * 512;
    const uint8_t* b = image.data() + l.start;
    l.bps = le16_load(b + 11);
    l.spc = b[13];
    l.reserved = le16_load(b + 14);
    l.fats = b[16];
    l.total = le32_load(b + 32);
    l.per_fat = le32_load(b + 36);
    l.root_cluster = le32_load(b + 44);
    l.fsinfo = le16_load(b + 48);
    return l;
}

class Fat32Card : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        img_ = temp_path("fat32.img");
    }
    void TearDown() override
    {
        reset_rootdir();
        attach(nullptr);
        unlink(img_.c_str());
    }
    // An MBR with one FAT32 partition (type 0x0C) from sector 8192 and
    // mkfs.fat -F 32 in it.
    void make(uint32_t mib, int spc)
    {
        unlink(img_.c_str());
        const uint32_t sectors = mib << 11;
        std::vector<uint8_t> mbr(512, 0);
        mbr[446 + 4] = 0x0C;
        le32_store(&mbr[446 + 8], kStart);
        le32_store(&mbr[446 + 12], sectors - kStart);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        ASSERT_TRUE(save_file(img_, mbr));
        ASSERT_EQ(truncate(img_.c_str(), off_t(sectors) * 512), 0);
        ASSERT_EQ(shell("mkfs.fat -F 32 -s " + std::to_string(spc) + " --offset " + std::to_string(kStart) + " " +
                        img_ + " " + std::to_string((sectors - kStart) / 2)),
                  0);
    }
    std::vector<uint8_t> image() const
    {
        std::vector<uint8_t> data;
        EXPECT_TRUE(load_file(img_, &data));
        return data;
    }
    void mount()
    {
        reset_rootdir();
        std::string error;
        ASSERT_TRUE(card_.set_kind(sim::SdCard::Kind::sdhc, &error)) << error;
        ASSERT_TRUE(card_.open_image(img_, &error)) << error;
        attach(&card_);
        ASSERT_EQ(sd_raw_init(), 1);
        ASSERT_EQ(openroot(), 0);
    }
    void unmount()
    {
        ASSERT_EQ(sd_raw_sync(), 1);
        reset_rootdir();
        attach(nullptr);
        card_.close_image();
    }
    std::string mtools(const std::string& command) const
    {
        std::string out;
        EXPECT_EQ(
            shell("MTOOLS_SKIP_CHECK=1 " + command + " -i '" + img_ + "@@" + std::to_string(kStart * 512) + "'", &out),
            0)
            << out;
        return out;
    }
    // What fsck.fat -n says beyond its header and summary lines.
    std::string fsck_remarks() const
    {
        const std::string part = img_ + ".part";
        shell("dd if='" + img_ + "' of='" + part + "' bs=1M skip=" + std::to_string(kStart / 2048) +
              " conv=sparse status=none");
        std::string out;
        shell("fsck.fat -n '" + part + "'", &out);
        unlink(part.c_str());
        std::string remarks;
        size_t at = out.find('\n');
        while (at != std::string::npos && at + 1 < out.size()) {
            const size_t end = out.find('\n', at + 1);
            const std::string line = out.substr(at + 1, end - at - 1);
            if (!line.empty() && line.find(" files, ") == std::string::npos)
                remarks += line + "\n";
            at = end;
        }
        return remarks;
    }
    void put_file(const std::string& name, const std::string& content)
    {
        fd = root_open_new(name.c_str());
        ASSERT_NE(fd, nullptr) << name;
        for (size_t at = 0; at < content.size(); at += 500) {
            const size_t n = std::min<size_t>(500, content.size() - at);
            ASSERT_EQ(fat16_write_file(fd, reinterpret_cast<const uint8_t*>(content.data() + at), uint16_t(n)),
                      int16_t(n));
            ASSERT_EQ(sd_raw_sync(), 1);
        }
        fat16_close_file(fd);
        fd = nullptr;
    }
    static std::string content_of(int n) { return std::string(700 + 97 * n, static_cast<char>('a' + n % 26)); }

    std::string img_;
    sim::SdCard card_;
};

// Forty logs of three to nine clusters: eighty slots, five clusters of root
// directory where mkfs.fat made one. One is deleted and another made in its
// place; mtools and fsck.fat read the card as a PC would.
TEST_F(Fat32Card, FilesAsOnFat16)
{
    make(80, 1);
    const Layout l = layout_of(image());
    mount();
    EXPECT_EQ(fs->header.fat32, 1);
    EXPECT_EQ(partition->type, 0x0C);
    for (int n = 0; n < 40; ++n)
        put_file("LOG" + std::to_string(n) + ".txt", content_of(n));
    ASSERT_EQ(root_delete("LOG5.txt"), 0);
    put_file("A long file name.txt", "kept");
    EXPECT_EQ(root_file_exists("LOG5.txt"), 0);
    EXPECT_EQ(root_file_exists("LOG39.txt"), 1);
    char names[2048];
    EXPECT_EQ(rootDirectory_files(names, sizeof(names)), 40);
    fd = root_open("LOG17.txt");
    ASSERT_NE(fd, nullptr);
    std::string back(content_of(17).size() + 10, '\0');
    EXPECT_EQ(fat16_read_file(fd, reinterpret_cast<uint8_t*>(&back[0]), uint16_t(back.size())),
              int16_t(content_of(17).size()));
    back.resize(content_of(17).size());
    EXPECT_EQ(back, content_of(17));
    fat16_close_file(fd);
    fd = nullptr;
    unmount();

    const std::string listing = mtools("mdir -b") + "";
    for (int n = 0; n < 40; ++n)
        EXPECT_EQ(listing.find("::/LOG" + std::to_string(n) + ".txt\n") != std::string::npos, n != 5) << n;
    EXPECT_NE(listing.find("::/A long file name.txt\n"), std::string::npos) << listing;
    for (int n : {0, 17, 39})
        EXPECT_EQ(mtools("mtype ::/LOG" + std::to_string(n) + ".txt"), content_of(n)) << n;

    const std::vector<uint8_t> data = image();
    // Every FAT copy equal; the root directory is a chain of several clusters.
    ASSERT_EQ(l.fats, 2u);
    EXPECT_EQ(std::memcmp(&data[l.fat(0)], &data[l.fat(1)], size_t(l.per_fat) * l.bps), 0);
    uint32_t root_clusters = 1;
    for (uint32_t c = l.root_cluster; (le32_load(&data[l.fat(0) + 4 * c]) & 0x0FFFFFFF) < 0x0FFFFFF8;
         c = le32_load(&data[l.fat(0) + 4 * c]) & 0x0FFFFFFF)
        ++root_clusters;
    EXPECT_GE(root_clusters, 5u);
    // The free count was marked unknown before the first change; the hint names a cluster.
    const uint8_t* info = &data[l.start + uint64_t(l.fsinfo) * l.bps];
    EXPECT_EQ(le32_load(info + 488), 0xFFFFFFFFu);
    EXPECT_GE(le32_load(info + 492), 2u);
    EXPECT_LE(le32_load(info + 492), l.clusters() + 1);
    // The backup FSInfo (behind the backup boot sector, 6) says the same.
    EXPECT_EQ(le16_load(&data[l.start + 50]), 6);
    EXPECT_EQ(std::memcmp(info + 488, info + 6 * l.bps + 488, 8), 0);
    // fsck.fat's one remark: it counts the free clusters itself.
    const std::string remarks = fsck_remarks();
    EXPECT_EQ(remarks.substr(0, remarks.find(" (")), "Free cluster summary uninitialized") << remarks;
    EXPECT_EQ(std::count(remarks.begin(), remarks.end(), '\n'), 1) << remarks;
}

// Mounting, listing and reading change nothing: the FSInfo sector is written
// only before the first change of the FAT.
TEST_F(Fat32Card, ReadingLeavesTheCardAsItWas)
{
    make(80, 1);
    const std::string host = temp_path("pc.txt");
    ASSERT_TRUE(save_file(host, std::vector<uint8_t>(5000, 'p')));
    mtools("mcopy '" + host + "' ::/PC.TXT");
    unlink(host.c_str());
    const std::vector<uint8_t> before = image();
    mount();
    EXPECT_EQ(root_file_exists("PC.TXT"), 1);
    fd = root_open("PC.TXT");
    ASSERT_NE(fd, nullptr);
    uint8_t b[100];
    EXPECT_EQ(fat16_read_file(fd, b, 100), 100);
    fat16_close_file(fd);
    fd = nullptr;
    EXPECT_EQ(card_.stats().blocks_written, 0u);
    unmount();
    EXPECT_TRUE(image() == before);
}

// The top four bits of a FAT32 entry belong to no cluster number: kept as
// found when a cluster is taken and when it is freed.
TEST_F(Fat32Card, TopBitsOfEntriesKept)
{
    make(80, 1);
    std::vector<uint8_t> data = image();
    const Layout l = layout_of(data);
    for (uint32_t k = 0; k < l.fats; ++k)
        for (uint32_t c = 3; c < 64; ++c)
            le32_store(&data[l.fat(k) + 4 * c], 0xA0000000u);  // free, with bits above
    ASSERT_TRUE(save_file(img_, data));
    mount();
    put_file("TOP.TXT", std::string(2000, 't'));  // four clusters
    std::vector<uint8_t> after = image();
    uint32_t taken = 0;
    for (uint32_t c = 3; c < 64; ++c) {
        const uint32_t v = le32_load(&after[l.fat(0) + 4 * c]);
        EXPECT_EQ(v >> 28, 0xAu) << c;
        taken += (v & 0x0FFFFFFF) != 0;
    }
    EXPECT_EQ(taken, 4u);
    ASSERT_EQ(root_delete("TOP.TXT"), 0);
    unmount();
    after = image();
    for (uint32_t c = 3; c < 64; ++c)
        EXPECT_EQ(le32_load(&after[l.fat(1) + 4 * c]), 0xA0000000u) << c;
}

// Extended flags naming one active FAT: that one is used and written, the
// other is left as it was.
TEST_F(Fat32Card, OnlyTheActiveFatIsWritten)
{
    make(80, 1);
    std::vector<uint8_t> data = image();
    const Layout l = layout_of(data);
    for (uint64_t boot : {l.start, l.start + 6 * 512})  // the boot sector and its backup
        le16_store(&data[boot + 40], 0x81);
    ASSERT_TRUE(save_file(img_, data));
    mount();
    EXPECT_EQ(byte_offset(fs->header.fat_block), l.fat(1));
    put_file("ONE.TXT", std::string(3000, 'o'));
    unmount();
    const std::vector<uint8_t> after = image();
    EXPECT_EQ(std::memcmp(&after[l.fat(0)], &data[l.fat(0)], size_t(l.per_fat) * l.bps), 0);
    EXPECT_NE(std::memcmp(&after[l.fat(1)], &data[l.fat(1)], size_t(l.per_fat) * l.bps), 0);
    EXPECT_EQ(mtools("mtype ::/ONE.TXT"), std::string(3000, 'o'));
}

// A backup boot sector whose FSInfo is none (its signature spoilt) is left
// as it was; the FSInfo sector itself is retired as ever.
TEST_F(Fat32Card, ABackupThatIsNoFsinfoIsLeftAlone)
{
    make(80, 1);
    std::vector<uint8_t> data = image();
    const Layout l = layout_of(data);
    const uint64_t backup = l.start + uint64_t(6 + l.fsinfo) * l.bps;
    data[backup] ^= 1;
    ASSERT_TRUE(save_file(img_, data));
    mount();
    put_file("ONE.TXT", "one");
    unmount();
    const std::vector<uint8_t> after = image();
    EXPECT_TRUE(
        std::equal(after.begin() + long(backup), after.begin() + long(backup) + 512, data.begin() + long(backup)));
    EXPECT_EQ(le32_load(&after[l.start + uint64_t(l.fsinfo) * l.bps + 488]), 0xFFFFFFFFu);
}

// A card 90 % full, as a PC left it (FSInfo hint behind the used clusters):
// taking a cluster reads a block or two of the FAT, also after the card was
// initialised again (an interval wake-up), never the used part of the FAT.
TEST_F(Fat32Card, AllocationStartsAtTheHintAlsoAfterANewInitialisation)
{
    make(80, 1);
    std::vector<uint8_t> data = image();
    const Layout l = layout_of(data);
    const uint32_t used = l.clusters() * 9 / 10;
    for (uint32_t k = 0; k < l.fats; ++k) {
        for (uint32_t c = 3; c < 3 + used; ++c)
            le32_store(&data[l.fat(k) + 4 * c], c + 1 < 3 + used ? c + 1 : 0x0FFFFFFF);
    }
    uint8_t* entry = &data[l.start + (l.reserved + uint64_t(l.fats) * l.per_fat) * l.bps +
                           uint64_t(l.root_cluster - 2) * l.spc * l.bps];  // the root's first slot
    std::memcpy(entry, "FILL    BIN", 11);
    entry[11] = 0x20;
    le16_store(entry + 26, 3);
    le32_store(entry + 28, used * 512);
    uint8_t* info = &data[l.start + uint64_t(l.fsinfo) * l.bps];
    le32_store(info + 488, l.clusters() - used - 1);
    le32_store(info + 492, 3 + used);
    ASSERT_TRUE(save_file(img_, data));
    mount();
    put_file("ONE.TXT", std::string(400, '1'));
    ASSERT_EQ(sd_raw_init(), 1);
    card_.reset_stats();
    put_file("TWO.TXT", std::string(400, '2'));
    EXPECT_LE(card_.stats().blocks_read, 12u);
    unmount();
    EXPECT_EQ(mtools("mtype ::/TWO.TXT"), std::string(400, '2'));
    EXPECT_EQ(fsck_remarks().substr(0, 34), "Free cluster summary uninitialized");
}

// Boot sectors that must be refused, each with nothing written.
struct BadBoot {
    const char* name;
    // Changes the image (the volume's boot sector at `l.start`).
    void (*spoil)(std::vector<uint8_t>& d, const Layout& l);
    uint32_t partition_sectors;  // 0: the table's own count
    bool accepted;
};

const BadBoot bad_boots[] = {
    {"as_made", [](std::vector<uint8_t>&, const Layout&) {}, 0, true},
    {"fat_size_32_zero", [](std::vector<uint8_t>& d, const Layout& l) { le32_store(&d[l.start + 36], 0); }, 0, false},
    {"root_cluster_1", [](std::vector<uint8_t>& d, const Layout& l) { le32_store(&d[l.start + 44], 1); }, 0, false},
    {"root_cluster_beyond_the_volume",
     [](std::vector<uint8_t>& d, const Layout& l) { le32_store(&d[l.start + 44], l.clusters() + 2); }, 0, false},
    {"root_cluster_last",
     [](std::vector<uint8_t>& d, const Layout& l) { le32_store(&d[l.start + 44], l.clusters() + 1); }, 0, true},
    {"fsinfo_beyond_reserved_area",
     [](std::vector<uint8_t>& d, const Layout& l) { le16_store(&d[l.start + 48], uint16_t(l.reserved)); }, 0, false},
    {"fsinfo_on_the_boot_sector", [](std::vector<uint8_t>& d, const Layout& l) { le16_store(&d[l.start + 48], 0); }, 0,
     false},
    {"fsinfo_lead_signature", [](std::vector<uint8_t>& d, const Layout& l) { d[l.start + 512 * l.fsinfo] ^= 1; }, 0,
     false},
    {"fsinfo_structure_signature",
     [](std::vector<uint8_t>& d, const Layout& l) { d[l.start + 512 * l.fsinfo + 484] ^= 1; }, 0, false},
    {"fsinfo_trail_signature", [](std::vector<uint8_t>& d, const Layout& l) { d[l.start + 512 * l.fsinfo + 511] ^= 1; },
     0, false},
    {"clusters_65524",
     [](std::vector<uint8_t>& d, const Layout& l) {
         le32_store(&d[l.start + 32], l.reserved + l.fats * l.per_fat + 65524);
     },
     0, false},
    {"clusters_65525",
     [](std::vector<uint8_t>& d, const Layout& l) {
         le32_store(&d[l.start + 32], l.reserved + l.fats * l.per_fat + 65525);
     },
     0, true},
    {"active_fat_that_does_not_exist",
     [](std::vector<uint8_t>& d, const Layout& l) { le16_store(&d[l.start + 40], 0x82); }, 0, false},
    {"active_fat_1", [](std::vector<uint8_t>& d, const Layout& l) { le16_store(&d[l.start + 40], 0x81); }, 0, true},
    {"version_not_0", [](std::vector<uint8_t>& d, const Layout& l) { d[l.start + 42] = 1; }, 0, false},
    {"root_entries_on_fat32", [](std::vector<uint8_t>& d, const Layout& l) { le16_store(&d[l.start + 17], 512); }, 0,
     false},
    {"volume_larger_than_its_partition", [](std::vector<uint8_t>&, const Layout&) {}, 100000, false},
};

class Fat32BadBoot : public ::testing::TestWithParam<BadBoot> {};

TEST_P(Fat32BadBoot, RefusedWithNothingWritten)
{
    if (!have_tools())
        GTEST_SKIP() << "mkfs.fat/mtools not installed";
    const BadBoot& c = GetParam();
    const std::string img = temp_path(std::string("bad32-") + c.name + ".img");
    unlink(img.c_str());
    // 80 MiB of 512-byte clusters: some 160000 clusters, a FAT32 volume.
    ASSERT_EQ(shell("truncate -s 84M " + img + " && mkfs.fat -F 32 -s 1 --offset " + std::to_string(kStart) + " " +
                    img + " 81920"),
              0);
    ASSERT_TRUE(load_file(img, &mem));
    unlink(img.c_str());
    const Layout l = layout_of(mem);
    c.spoil(mem, l);
    const std::vector<uint8_t> before = mem;
    mem_writes = 0;
    partition_struct part{
        mem_read, mem_read_interval, mem_write, 0x0C, kStart, c.partition_sectors != 0 ? c.partition_sectors : 163840};
    fat16_fs_struct* vol = fat16_open(&part);
    EXPECT_EQ(vol != nullptr, c.accepted);
    if (vol != nullptr) {
        EXPECT_EQ(vol->header.fat32, 1);
    }
    fat16_close(vol);
    EXPECT_EQ(mem_writes, 0u);
    EXPECT_TRUE(mem == before);
}

INSTANTIATE_TEST_SUITE_P(Boot, Fat32BadBoot, ::testing::ValuesIn(bad_boots),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
