// Card traffic of the logger's common storage operations, counted by the
// card model: creating a log file in an empty and in a full root directory,
// listing 200 and 255 files, choosing the next log name among 254 logs,
// appending one 500-byte piece to a 10 MB file, and the worst 500-byte half
// of continuous logging on volumes filled to 0, 50 and 99 %. The root
// directory of these cards is 32 blocks: one pass over it is 32 block reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "card_fixture.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

using namespace storage_test;

namespace {

constexpr uint64_t root_pass = 32;  // block reads of one pass over the root directory

class Figures : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        img_ = temp_path("figures.img");
        ASSERT_EQ(shell(source_dir() + "/tools/mkcard.sh " + img_ + " 64M"), 0);
    }
    void TearDown() override
    {
        reset_rootdir();
        attach(nullptr);
        unlink(img_.c_str());
    }
    void mount_card()
    {
        reset_rootdir();
        std::string error;
        ASSERT_TRUE(card_.open_image(img_, &error)) << error;
        attach(&card_);
        ASSERT_EQ(sd_raw_init(), 1);
        ASSERT_EQ(openroot(), 0);
        card_.reset_stats();
    }
    void report(const std::string& what)
    {
        const auto& s = card_.stats();
        std::cout << "[figure] " << what << ": " << s.blocks_read << " block reads, " << s.blocks_written
                  << " block writes\n";
        RecordProperty(what + " reads", static_cast<int>(s.blocks_read));
        RecordProperty(what + " writes", static_cast<int>(s.blocks_written));
    }
    // Log files LOG0.txt .. LOG<n-1>.txt of 100 bytes each, made by our own
    // stack on the image held in memory (the card model would take minutes).
    void fill_root_in_memory(int n)
    {
        ASSERT_TRUE(load_file(img_, &mem));
        partition_struct* p = partition_open(mem_read, mem_read_interval, mem_write, 0);
        ASSERT_NE(p, nullptr);
        fat16_fs_struct* v = fat16_open(p);
        ASSERT_NE(v, nullptr);
        fat16_dir_entry_struct root;
        ASSERT_EQ(fat16_get_dir_entry_of_path(v, "/", &root), 1);
        fat16_dir_struct* d = fat16_open_dir(v, &root);
        const std::string data(100, 'g');
        for (int i = 0; i < n; ++i) {
            const std::string name = "LOG" + std::to_string(i) + ".txt";
            fat16_dir_entry_struct e;
            ASSERT_EQ(fat16_create_file(d, name.c_str(), &e), 1);
            fat16_file_struct* f = fat16_open_file(v, &e);
            ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(data.data()), 100), 100);
            fat16_close_file(f);
        }
        fat16_close_dir(d);
        fat16_close(v);
        partition_close(p);
        ASSERT_TRUE(save_file(img_, mem));
    }
    void create(const char* name)
    {
        fat16_file_struct* f = root_open_new(name);
        ASSERT_NE(f, nullptr);
        fat16_close_file(f);
        ASSERT_EQ(sd_raw_sync(), 1);
    }

    std::string img_;
    sim::SdCard card_;
};

TEST_F(Figures, ChoosingAndCreatingTheNextLogAmong254)
{
    fill_root_in_memory(254);
    mount_card();
    const int n = root_first_free_number("LOG", ".txt", 254);
    ASSERT_EQ(n, 254);
    create("LOG254.txt");
    report("choose and create the 255th log");
    // One pass to mark the numbers in use; creating lists the directory,
    // finds the free slots and opens the new file: a pass each.
    EXPECT_LE(card_.stats().blocks_read, 5 * root_pass);
    EXPECT_EQ(card_.stats().blocks_written, 1u);
    EXPECT_EQ(root_first_free_number("LOG", ".txt", 254), -1);
}

TEST_F(Figures, ListingTwoHundredFiftyFiveFiles)
{
    fill_root_in_memory(255);
    mount_card();
    int names = 0;
    ASSERT_EQ(rootDirectory_files_stream(1), 0);
    for (char c; (c = rootDirectory_files_stream(0)) != 0;)
        names += c == ',';
    report("list 255 files");
    EXPECT_EQ(names, 255);
    EXPECT_LE(card_.stats().blocks_read, 2 * root_pass);
}

// The volume filled to a share of its free space with files a PC wrote, then
// a new log of continuous logging: every half is one write and one sync.
class HalfFigures : public Figures, public ::testing::WithParamInterface<int> {
protected:
    void fill(int percent)
    {
        std::string out;
        ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mdir -i '" + img_ + "@@1048576' ::/", &out), 0);
        std::string digits;
        for (char c : out.substr(0, out.find("bytes free")))
            digits = c >= '0' && c <= '9' ? digits + c : (c == ' ' || c == '.' || c == ',' ? digits : "");
        const uint64_t want = std::stoull(digits) * static_cast<uint64_t>(percent) / 100;
        const std::string host = temp_path("fill");
        for (uint64_t done = 0, n = 0; done < want; ++n) {
            const uint64_t part = std::min<uint64_t>(4u << 20, want - done);
            {
                std::ofstream f(host, std::ios::binary | std::ios::trunc);
                f << std::string(part, 'f');
            }
            ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img_ + "@@1048576' '" + host + "' ::/FILL" +
                            std::to_string(n) + ".BIN"),
                      0);
            done += part;
        }
        unlink(host.c_str());
    }
};

TEST_P(HalfFigures, WorstHalfOfContinuousLogging)
{
    fill(GetParam());
    mount_card();
    fd = root_open_new("LOG0.txt");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(sd_raw_sync(), 1);
    const std::string half(500, 'h');
    uint64_t worst = 0;
    for (int i = 0; i < 64; ++i) {  // 16 clusters of 2 KiB
        card_.reset_stats();
        ASSERT_EQ(fat16_write_file(fd, reinterpret_cast<const uint8_t*>(half.data()), 500), 500);
        ASSERT_EQ(sd_raw_sync(), 1);
        worst = std::max(worst, card_.stats().blocks_read + card_.stats().blocks_written);
    }
    std::cout << "[figure] worst half at " << GetParam() << " % full: " << worst << " block transfers\n";
    RecordProperty("worst half transfers", static_cast<int>(worst));
    // The floor is three writes: the data block, the next one, the entry.
    EXPECT_LE(worst, 10u);
    EXPECT_EQ(fat16_file_size(fd), 64 * 500);
}

INSTANTIATE_TEST_SUITE_P(Full, HalfFigures, ::testing::Values(0, 50, 99),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "_percent"; });

// A log written piece by piece, each piece followed by the driver's sync,
// until the chain has crossed into the FAT's second block: in 500-byte
// pieces, as a writer that knows nothing of blocks writes them (through the
// card driver's cache), and in whole blocks at the blocks' borders, as
// continuous logging writes them. A whole block costs its write and the
// entry's, and reads nothing; one that adds a cluster adds the FAT block's
// read and its writes (both copies), and the directory block's read. The
// log reads back as written, and fsck.fat finds nothing.
class PieceFigures : public Figures, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(PieceFigures, LogPieces)
{
    const uint16_t piece_size = GetParam();
    mount_card();
    fd = root_open_new("LOG0.txt");
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(sd_raw_sync(), 1);
    const uint32_t cluster = fs->header.cluster_size;
    const uint32_t per_fat_block = 512 / 2;
    std::string written;
    struct Worst {
        uint64_t reads = 0, writes = 0;
    } typical, new_cluster, new_fat_block;
    const int pieces = static_cast<int>((per_fat_block + 2) * cluster / piece_size);
    for (int i = 0; i < pieces; ++i) {
        std::string piece(piece_size, ' ');
        for (size_t k = 0; k < piece.size(); ++k)
            piece[k] = static_cast<char>('A' + (i * 7 + k) % 26);
        const uint32_t before = static_cast<uint32_t>(written.size());
        card_.reset_stats();
        ASSERT_EQ(fat16_write_file(fd, reinterpret_cast<const uint8_t*>(piece.data()), piece_size), piece_size);
        ASSERT_EQ(sd_raw_sync(), 1);
        written += piece;
        // A piece whose bytes lie in another cluster than the byte before it
        // looks the next cluster up or adds it (the clusters follow each
        // other on the fresh card); its FAT entry may lie in the next FAT
        // block.
        const uint32_t size = static_cast<uint32_t>(written.size());
        const bool cluster_work = before == 0 || (before - 1) / cluster != (size - 1) / cluster;
        const uint32_t first = fd->dir_entry.cluster;
        const bool fat_block_work = before > 0 && (first + (before - 1) / cluster) / per_fat_block !=
                                                      (first + (size - 1) / cluster) / per_fat_block;
        Worst& w = fat_block_work ? new_fat_block : cluster_work ? new_cluster : typical;
        w.reads = std::max(w.reads, card_.stats().blocks_read);
        w.writes = std::max(w.writes, card_.stats().blocks_written);
    }
    const std::string how = piece_size == 512 ? "in whole blocks" : "in 500-byte pieces";
    std::cout << "[figure] log piece " << how << ": typical " << typical.reads << " reads + " << typical.writes
              << " writes, new cluster " << new_cluster.reads << " + " << new_cluster.writes << ", new FAT block "
              << new_fat_block.reads << " + " << new_fat_block.writes << "\n";
    RecordProperty("typical piece transfers", static_cast<int>(typical.reads + typical.writes));
    RecordProperty("new cluster piece transfers", static_cast<int>(new_cluster.reads + new_cluster.writes));
    RecordProperty("new FAT block piece transfers", static_cast<int>(new_fat_block.reads + new_fat_block.writes));
    EXPECT_GT(new_fat_block.writes, 0u) << "the log reached the second FAT block";
    if (piece_size == 512) {
        EXPECT_EQ(typical.reads, 0u);
        EXPECT_EQ(typical.writes, 2u);  // the block and the entry
        // The FAT block read and written (both copies), the directory block
        // read again; one more write where the chain crosses the FAT block's
        // middle.
        EXPECT_LE(new_cluster.reads + new_cluster.writes, 7u);
        // Both FAT blocks read and written, the first one read twice.
        EXPECT_LE(new_fat_block.reads + new_fat_block.writes, 10u);
    } else {
        // Each block read before it is written, the directory block too.
        EXPECT_LE(typical.reads + typical.writes, 6u);
    }
    fat16_close_file(fd);
    fd = nullptr;
    reset_rootdir();
    attach(nullptr);
    card_.close_image();

    std::string out;
    ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + img_ + "@@1048576' ::/LOG0.txt", &out), 0);
    EXPECT_TRUE(out == written) << "the log does not read back as written";
    ASSERT_EQ(shell("dd if=" + img_ + " of=" + img_ + ".part bs=1M skip=1 2>/dev/null"), 0);
    EXPECT_EQ(shell("fsck.fat -n " + img_ + ".part 2>&1", &out), 0) << out;
    unlink((img_ + ".part").c_str());
}

INSTANTIATE_TEST_SUITE_P(Paths, PieceFigures, ::testing::Values(500, 512),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                             return std::string(i.param == 512 ? "whole_blocks" : "pieces_of_500_bytes");
                         });

TEST_F(Figures, CreatingTheFirstLogFile)
{
    mount_card();
    create("LOG0.txt");
    report("create 1st file");
    EXPECT_EQ(card_.stats().blocks_written, 1u);  // one root directory block
}

TEST_F(Figures, CreatingThe200thLogFile)
{
    fill_root_in_memory(199);
    mount_card();
    create("LOG199.txt");
    report("create 200th file");
    EXPECT_EQ(card_.stats().blocks_written, 1u);
    EXPECT_EQ(root_file_exists("LOG199.txt"), 1);
}

TEST_F(Figures, ListingTwoHundredFiles)
{
    fill_root_in_memory(200);
    mount_card();
    int names = 0;
    ASSERT_EQ(rootDirectory_files_stream(1), 0);
    for (char c; (c = rootDirectory_files_stream(0)) != 0;)
        names += c == ',';
    report("list 200 files");
    EXPECT_EQ(names, 200);
    EXPECT_EQ(card_.stats().blocks_written, 0u);
}

TEST_F(Figures, AppendingToATenMegabyteFile)
{
    const std::string host = temp_path("ten");
    {
        std::ofstream out(host, std::ios::binary);
        const std::string chunk(1 << 20, 'm');
        for (int i = 0; i < 10; ++i)
            out << chunk;
    }
    ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img_ + "@@1048576' '" + host + "' ::/LOG7.TXT"), 0);
    unlink(host.c_str());
    mount_card();
    fat16_file_struct* f = root_open("LOG7.TXT");
    ASSERT_NE(f, nullptr);
    int32_t end = 0;
    ASSERT_EQ(fat16_seek_file(f, &end, 2), 1);
    const std::string piece(500, 'p');
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(piece.data()), 500), 500);
    fat16_close_file(f);
    ASSERT_EQ(sd_raw_sync(), 1);
    report("append 500 bytes to 10 MB file");
    // Two data blocks at most, a FAT block when a cluster is added, the entry.
    EXPECT_LE(card_.stats().blocks_written, 4u);
    EXPECT_EQ(end, 10 << 20);
    std::string out;
    shell("MTOOLS_SKIP_CHECK=1 mdir -i '" + img_ + "@@1048576' ::/LOG7.TXT", &out);
    EXPECT_NE(out.find("10486260"), std::string::npos) << out;
}

}  // namespace

// A card that loses power while it programs a FAT block may keep only the
// block's first half. When a file grows from cluster 127 (first half of the
// first FAT block) into cluster 128 (second half), the new cluster's end
// mark must be on the card before the link to it, or such a cut leaves the
// file pointing at a free cluster.
TEST_F(Figures, NewClusterIsMarkedOnTheCardBeforeTheLinkToIt)
{
    mount_card();
    fat16_file_struct* f = root_open_new("LOG0.txt");
    ASSERT_NE(f, nullptr);
    const uint32_t cluster = fs->header.cluster_size;
    const std::string piece(cluster, 'g');
    for (int c = 2; c <= 127; ++c)
        ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint16_t>(cluster)),
                  static_cast<int16_t>(cluster));
    ASSERT_EQ(sd_raw_sync(), 1);

    const uint32_t fat_block = byte_offset(fs->header.fat_block);  // entries 0 to 255
    std::vector<std::pair<uint16_t, uint16_t>> writes;             // entries 127 and 128 as programmed
    card_.on_block_written([&](uint32_t address, const uint8_t* data) {
        if (address == fat_block)
            writes.emplace_back(data[254] | data[255] << 8, data[256] | data[257] << 8);
    });
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>("g"), 1), 1);
    ASSERT_EQ(sd_raw_sync(), 1);
    fat16_close_file(f);
    card_.on_block_written(nullptr);

    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), (std::pair<uint16_t, uint16_t>(128, 0xFFFF)));
    for (const auto& w : writes) {
        if (w.first == 128)
            break;
        EXPECT_EQ(w.second, 0xFFFF) << "the end mark goes out before the link";
    }
    EXPECT_EQ(writes.front(), (std::pair<uint16_t, uint16_t>(0xFFFF, 0xFFFF)))
        << "the end mark goes out in a block write of its own first";
}
