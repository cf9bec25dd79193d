// One failed FAT read must never cut a chain: on a FAT32 volume in memory
// whose root directory is a fragmented chain of many clusters holding long
// names (as a PC leaves it), every FAT read of a file's creation, of a
// file's growth across clusters and of a deletion is made to fail in turn,
// once. Afterwards the root keeps every foreign entry (our listing, mtools),
// and fsck.fat -n finds nothing but the free count the stack marks unknown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "card_fixture.h"

using namespace storage_test;

namespace {

constexpr int kForeign = 90;  // long names, three slots each: 17 clusters of 512 bytes

uint64_t fat_from = 0;
uint64_t fat_to = 0;
int fat_reads = 0;
int fail_at = 0;  // the FAT read that fails (counted from 1); 0: none

bool fat_read_fails(uint32_t offset, uint16_t)
{
    if (offset < fat_from || offset >= fat_to)
        return false;
    return ++fat_reads == fail_at;
}

std::string foreign_name(int k)
{
    return "camera photo " + std::to_string(k) + ".jpg";
}

class Fat32Safety : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!have_tools())
            return;
        // 40 MiB of 512-byte clusters: a FAT32 volume. The PC copies the
        // names in batches with a file's data between them, so the root's
        // chain is fragmented.
        image_ = temp_path("fat32-safety.img");
        unlink(image_.c_str());
        std::ostringstream cmd;
        const std::string photo = temp_path("photo.jpg");
        const std::string filler = temp_path("filler.bin");
        cmd << "mkfs.fat -F 32 -s 1 -C " << image_ << " 40960 >/dev/null && head -c 600 /dev/zero > " << filler;
        ASSERT_EQ(shell(cmd.str()), 0);
        for (int k = 0; k < kForeign; ++k) {
            ASSERT_EQ(
                shell("printf 'photo %d' " + std::to_string(k) + " > " + photo + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                      image_ + " " + photo + " '::" + foreign_name(k) + "'"),
                0);
            if (k % 7 == 6) {
                ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + " " + filler + " ::FILL" +
                                std::to_string(k) + ".BIN"),
                          0);
            }
        }
        ASSERT_TRUE(load_file(image_, &pristine_));
        unlink(photo.c_str());
        unlink(filler.c_str());
    }
    static void TearDownTestSuite() { unlink(image_.c_str()); }

    void SetUp() override
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        ASSERT_FALSE(pristine_.empty());
    }
    void TearDown() override { close(); }

    void open()
    {
        mem = pristine_;
        mem_read_fails = nullptr;
        ASSERT_TRUE(open_mem_volume(&part_, &vol_, &root_));
        ASSERT_EQ(vol_->header.fat32, 1);
        fat_from = byte_offset(vol_->header.fat_block);
        fat_to = byte_offset(vol_->header.fat_block) + vol_->header.fat_size;
    }
    void close()
    {
        mem_read_fails = nullptr;
        fat16_close_dir(root_);
        fat16_close(vol_);
        root_ = nullptr;
        vol_ = nullptr;
    }
    // Runs op with the K-th FAT read failing; the number of FAT reads it made.
    template <typename Op>
    int with_failing_read(int k, Op op)
    {
        fat_reads = 0;
        fail_at = k;
        mem_read_fails = fat_read_fails;
        op();
        mem_read_fails = nullptr;
        return fat_reads;
    }
    // The names in the root as our stack lists them.
    std::set<std::string> listing()
    {
        std::set<std::string> names;
        fat16_reset_dir(root_);
        fat16_dir_entry_struct e;
        while (fat16_read_dir(root_, &e))
            names.insert(e.long_name);
        EXPECT_EQ(fat16_read_failed, 0);
        return names;
    }
    // Every foreign file (but the one a deletion may take) is there for us
    // and for mtools, and fsck.fat -n finds nothing else wrong.
    void check_volume(const std::string& what, int may_go = -1)
    {
        const std::set<std::string> ours = listing();
        ASSERT_TRUE(save_file(image_ + ".out", mem));
        std::string listed;
        shell("MTOOLS_SKIP_CHECK=1 mdir -b -i " + image_ + ".out ::", &listed);
        for (int k = 0; k < kForeign; ++k) {
            if (k == may_go)
                continue;
            EXPECT_EQ(ours.count(foreign_name(k)), 1u) << what << ": " << foreign_name(k);
            EXPECT_NE(listed.find(foreign_name(k)), std::string::npos) << what << ": mtools, " << foreign_name(k);
        }
        std::string report;
        const int code = shell("fsck.fat -n " + image_ + ".out 2>&1", &report);
        std::istringstream lines(report);
        std::string line;
        while (std::getline(lines, line)) {
            const bool allowed = line.rfind("fsck.fat ", 0) == 0 || line.rfind("Checking", 0) == 0 ||
                                 line.rfind("Free cluster summary", 0) == 0 || line.rfind("  (should be", 0) == 0 ||
                                 line.rfind("Leaving filesystem", 0) == 0 || line.find(".out: ") != std::string::npos ||
                                 line.empty() ||
                                 // A deletion cut short frees its entry first: lost clusters at worst.
                                 (may_go >= 0 && line.rfind("Reclaimed ", 0) == 0);
            EXPECT_TRUE(allowed) << what << ": fsck.fat -n says " << line;
        }
        EXPECT_LE(code, 1) << what;
        unlink((image_ + ".out").c_str());
    }

    static std::string image_;
    static std::vector<uint8_t> pristine_;
    partition_struct part_{};
    fat16_fs_struct* vol_ = nullptr;
    fat16_dir_struct* root_ = nullptr;
};

std::string Fat32Safety::image_;
std::vector<uint8_t> Fat32Safety::pristine_;

// The new entry needs room behind the root's last cluster: the walk along
// the chain reads the FAT at every cluster, and the growth reads it again.
TEST_F(Fat32Safety, CreatingAFileWithAnyFatReadFailing)
{
    open();
    fat16_dir_entry_struct e;
    const int reads = with_failing_read(0, [&] { ASSERT_EQ(fat16_create_file(root_, "LOG0.txt", &e), 1); });
    ASSERT_GT(reads, 10) << "the root spans many clusters";
    close();
    for (int k = 1; k <= reads; ++k) {
        open();
        int made = 0;
        with_failing_read(k, [&] { made = fat16_create_file(root_, "LOG0.txt", &e); });
        check_volume("creation, FAT read " + std::to_string(k) + " failing");
        if (made) {
            EXPECT_EQ(listing().count("LOG0.txt"), 1u) << "read " << k;
        }
        close();
    }
}

// A log grows across three clusters behind the root's chain; then a foreign
// file is deleted.
TEST_F(Fat32Safety, GrowingAndDeletingWithAnyFatReadFailing)
{
    const std::vector<uint8_t> data(1400, 'g');
    auto grow = [&](int* written) {
        fat16_dir_entry_struct e;
        if (!fat16_create_file(root_, "LOG0.txt", &e))
            return;
        fat16_file_struct* f = fat16_open_file(vol_, &e);
        *written = fat16_write_file(f, data.data(), static_cast<uint16_t>(data.size()));
        fat16_close_file(f);
    };
    auto remove = [&](int* done) {
        fat16_dir_entry_struct e;
        *done = find_file_in_dir(vol_, root_, foreign_name(40).c_str(), &e) && fat16_delete_file(vol_, &e);
    };
    for (int which = 0; which < 2; ++which) {
        open();
        int result = 0;
        const int reads = with_failing_read(0, [&] { which == 0 ? grow(&result) : remove(&result); });
        ASSERT_GT(result, 0);
        close();
        for (int k = 1; k <= reads; ++k) {
            open();
            with_failing_read(k, [&] { which == 0 ? grow(&result) : remove(&result); });
            const std::string what =
                (which == 0 ? "growth" : "deletion") + std::string(", FAT read ") + std::to_string(k) + " failing";
            check_volume(what, which == 1 ? 40 : -1);
            close();
        }
    }
}

}  // namespace
