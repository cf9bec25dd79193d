// What a flaky card or a PC's names must not make the FAT16 layers do: a
// directory that cannot be read is never taken for one without the name, a
// read that fails in a file is never its end, a new entry never takes an
// 8.3 name that is there already, and freeing follows a chain as far as
// reading does. On a mkfs.fat volume in memory (512-byte clusters), with
// reads made to fail where a test says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "storage/le.h"
#include "storage/rootdir.h"

using namespace storage_test;

namespace {

uint32_t bad_from = 0;
uint32_t bad_to = 0;
uint16_t bad_length = 0;  // 0: reads of every length fail there

bool read_fails(uint32_t offset, uint16_t length)
{
    return offset < bad_to && offset + length > bad_from && (bad_length == 0 || length == bad_length);
}

class SafetyVolume : public ::testing::Test {
protected:
    // mtools_setup: commands run on the image before it is loaded ("mmd", ...).
    void load(const std::vector<std::string>& mtools_setup = {})
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        img_ = temp_path("safety.img");
        unlink(img_.c_str());
        ASSERT_EQ(shell("mkfs.fat -F 16 -s 1 -f 1 -C " + img_ + " 16384 >/dev/null"), 0);
        for (const std::string& c : mtools_setup)
            ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 " + c + " -i " + img_ + " 2>/dev/null"), 0) << c;
        ASSERT_TRUE(load_file(img_, &mem));
        ASSERT_TRUE(open_mem_volume(&part_, &vol_, &root_));
    }
    void TearDown() override
    {
        mem_read_fails = nullptr;
        fat16_close_dir(root_);
        fat16_close(vol_);
        if (!img_.empty())
            unlink(img_.c_str());
    }
    void make(const char* name, size_t bytes)
    {
        fat16_dir_entry_struct e;
        ASSERT_EQ(fat16_create_file(root_, name, &e), 1) << name;
        fat16_file_struct* f = fat16_open_file(vol_, &e);
        ASSERT_NE(f, nullptr);
        std::string data(bytes, 'd');
        for (size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<char>('a' + i % 26);
        if (bytes > 0) {
            ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(bytes)),
                      static_cast<int16_t>(bytes));
        }
        fat16_close_file(f);
    }
    void fail_reads(uint32_t from, uint32_t to, uint16_t length = 0)
    {
        bad_from = from;
        bad_to = to;
        bad_length = length;
        mem_read_fails = read_fails;
    }
    // fsck.fat -n's complaints about the volume, "" when it finds none.
    std::string fsck()
    {
        EXPECT_TRUE(save_file(img_, mem));
        std::string out;
        return shell("fsck.fat -n " + img_ + " 2>&1", &out) == 0 ? "" : out;
    }

    std::string img_;
    partition_struct part_{};
    fat16_fs_struct* vol_ = nullptr;
    fat16_dir_struct* root_ = nullptr;
};

// The root directory's slots read whole fail, its one-byte reads (the free
// slot search) do not: whatever a lookup says then, it must not be "absent".
TEST_F(SafetyVolume, AnUnreadableDirectoryNeverHidesAName)
{
    load();
    make("LOG0.txt", 100);
    make("b.txt", 100);
    const std::vector<uint8_t> before = mem;
    fail_reads(byte_offset(vol_->header.root_dir_block), byte_offset(vol_->header.cluster_zero), dir_slot_size);

    fat16_dir_entry_struct e;
    EXPECT_EQ(find_file_in_dir(vol_, root_, "b.txt", &e), 0);
    EXPECT_EQ(fat16_read_failed, 1) << "the lookup ended on the card, not on the directory's end";
    EXPECT_EQ(open_file_in_dir(vol_, root_, "b.txt"), nullptr);
    EXPECT_EQ(fat16_create_file(root_, "b.txt", &e), 0) << "a second b.txt would be made";
    EXPECT_EQ(mem, before);
    fs = vol_;
    dd = root_;
    EXPECT_EQ(root_first_free_number("LOG", ".txt", 254), -2) << "LOG0.txt would look free";
    fs = nullptr;
    dd = nullptr;

    mem_read_fails = nullptr;
    EXPECT_EQ(find_file_in_dir(vol_, root_, "b.txt", &e), 1);
    EXPECT_EQ(fat16_read_failed, 0);
    EXPECT_EQ(find_file_in_dir(vol_, root_, "c.txt", &e), 0);
    EXPECT_EQ(fat16_read_failed, 0) << "a name that is not there ends at the directory's end";
}

TEST_F(SafetyVolume, AReadFailingInAFileIsNoEndOfIt)
{
    load();
    make("three.dat", 1536);
    fat16_dir_entry_struct e;
    ASSERT_EQ(find_file_in_dir(vol_, root_, "three.dat", &e), 1);
    const uint16_t second = fat16_get_next_cluster(vol_, e.cluster);
    ASSERT_NE(second, 0);
    fail_reads(byte_offset(fat16_cluster_place(vol_, second)), byte_offset(fat16_cluster_place(vol_, second)) + 512);
    fat16_file_struct* f = fat16_open_file(vol_, &e);
    ASSERT_NE(f, nullptr);
    int got = 0;
    int16_t r = 0;
    uint8_t byte = 0;
    while ((r = fat16_read_file(f, &byte, 1)) == 1)
        ++got;
    EXPECT_EQ(got, 512);
    EXPECT_EQ(r, -1) << "the unreadable second cluster must not read as the end of the file";
    mem_read_fails = nullptr;
    while ((r = fat16_read_file(f, &byte, 1)) == 1)
        ++got;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, 1536) << "a read that works again goes on where it stopped";
    fat16_close_file(f);
}

// A sub-directory whose first cluster cannot be read slot by slot: the
// creation fails as in the root directory, and the directory does not grow.
TEST_F(SafetyVolume, AnUnreadableSubDirectorySlotFailsTheCreation)
{
    load({"mmd ::/DATA"});
    fat16_dir_entry_struct sub;
    ASSERT_EQ(fat16_get_dir_entry_of_path(vol_, "/DATA", &sub), 1);
    fat16_dir_struct* d = fat16_open_dir(vol_, &sub);
    ASSERT_NE(d, nullptr);
    const std::vector<uint8_t> before = mem;
    const uint32_t at = byte_offset(fat16_cluster_place(vol_, sub.cluster));
    fail_reads(at + 2 * dir_slot_size, at + 512, 1);
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_create_file(d, "new.txt", &e), 0);
    EXPECT_EQ(fat16_get_next_cluster(vol_, sub.cluster), 0) << "the directory grew by a cluster";
    EXPECT_EQ(mem, before);
    mem_read_fails = nullptr;
    EXPECT_EQ(fat16_create_file(d, "new.txt", &e), 1);
    EXPECT_EQ(byte_offset(e.entry_place), at + 2 * dir_slot_size);
    fat16_close_dir(d);
    EXPECT_EQ(fsck(), "");
}

struct ShortNameCase {
    const char* name;
    std::vector<const char*> there;  // made first, in this order
    const char* made;
    const char* short_name;  // nullptr: it is taken, and nothing is made
};

void PrintTo(const ShortNameCase& c, std::ostream* os)
{
    *os << c.name;
}

class ShortNames : public SafetyVolume, public ::testing::WithParamInterface<ShortNameCase> {};

TEST_P(ShortNames, ANewEntryNeverGetsOneThatIsThere)
{
    const ShortNameCase& c = GetParam();
    load();
    for (const char* n : c.there)
        make(n, 0);
    const std::vector<uint8_t> before = mem;
    fat16_dir_entry_struct e;
    if (c.short_name == nullptr) {
        EXPECT_EQ(fat16_create_file(root_, c.made, &e), 0);
        EXPECT_EQ(mem, before);
    } else {
        ASSERT_EQ(fat16_create_file(root_, c.made, &e), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data() + byte_offset(e.short_place)), 11),
                  c.short_name);
    }
    EXPECT_EQ(fsck(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShortNames,
    ::testing::Values(ShortNameCase{"ours_keep_their_bytes", {"LOG0.txt", "GLOGCON.TXT"}, "Testlog.txt", "Testlog txt"},
                      ShortNameCase{"a_long_base_taken", {"LOGGING_A.txt"}, "LOGGING_B.txt", nullptr},
                      ShortNameCase{"an_extension_cut_to_the_same", {"data.text"}, "data.texture", nullptr},
                      ShortNameCase{"taken_in_another_case", {"ABCDEFGHIJ.TXT"}, "abcdefghij2.txt", nullptr},
                      ShortNameCase{"a_different_extension_is_free", {"data.text"}, "data.txt", "data    txt"}),
    [](const ::testing::TestParamInfo<ShortNameCase>& i) { return std::string(i.param.name); });

// A hand-made volume of cnt clusters (FAT only: the data region is never
// touched), a chain 100 -> a -> b -> end, then freed.
struct FreeCase {
    const char* name;
    uint32_t clusters;
    uint16_t a, b;
    uint8_t result;
    bool freed;  // the whole chain
};

void PrintTo(const FreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FreeRule : public ::testing::TestWithParam<FreeCase> {};

TEST_P(FreeRule, FreeingFollowsWhatReadingFollows)
{
    const FreeCase& c = GetParam();
    const uint16_t spf = 256;  // 131072 bytes: entries for 65534 clusters
    const uint32_t total = 1 + spf + 32 + c.clusters;
    mem.assign((1 + spf + 32) * 512, 0);
    uint8_t* b = mem.data();
    le16_store(b + 0x0B, 512);
    b[0x0D] = 1;
    le16_store(b + 0x0E, 1);
    b[0x10] = 1;
    le16_store(b + 0x11, 512);
    le16_store(b + 0x16, spf);
    le32_store(b + 0x20, total);
    partition_struct part{mem_read, mem_read_interval, mem_write, 0x06, 0, 0};
    fat16_fs_struct* vol = fat16_open(&part);
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(vol->header.fat_size / 2 - 2, c.clusters);
    auto entry = [&](uint16_t n) -> uint8_t* { return mem.data() + byte_offset(vol->header.fat_block) + 2u * n; };
    le16_store(entry(0), 0xFFF8);
    le16_store(entry(1), 0xFFFF);
    le16_store(entry(100), c.a);
    le16_store(entry(c.a), c.b);
    le16_store(entry(c.b), 0xFFFF);
    EXPECT_EQ(fat16_get_next_cluster(vol, 100), c.freed ? c.a : 0);
    EXPECT_EQ(fat16_free_clusters(vol, 100), c.result);
    EXPECT_EQ(le16_load(entry(100)), c.freed ? 0 : c.a);
    EXPECT_EQ(le16_load(entry(c.a)), c.freed ? 0 : c.b);
    EXPECT_EQ(le16_load(entry(c.b)), c.freed ? 0 : 0xFFFF);
    fat16_close(vol);
}

INSTANTIATE_TEST_SUITE_P(Chains, FreeRule,
                         ::testing::Values(FreeCase{"largest_volume_fff0_fff5", 65524, 0xFFF0, 0xFFF5, 1, true},
                                           FreeCase{"volume_of_65519_fff0", 65519, 0xFFF0, 0x0200, 1, true},
                                           FreeCase{"smaller_volume_stops_at_fff0", 65000, 0xFFF0, 0xFFF5, 0, false}),
                         [](const ::testing::TestParamInfo<FreeCase>& i) { return std::string(i.param.name); });

}  // namespace
