// The FAT16 layers and the root-directory layer on card images made by
// tools/mkcard.sh (mkfs.fat), filled and read back with mtools and checked
// with fsck.fat, through the card driver and the card model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "card_fixture.h"
#include "storage/le.h"
#include "storage/rootdir.h"

using namespace storage_test;

namespace {

// Deterministic capital letters, so a test can rebuild the expected content instead of keeping it.
// For seed 1, byte 0 is 'A' + 7 = 'H' and byte 1 is 'A' + 38 % 26 = 'M'. Without the i / 97 term
// the text would repeat every 26 bytes. With it, bytes 512 or 2048 apart always differ, by 17 or
// 18 letters modulo 26, so a swapped sector or cluster shows up in a comparison. Seeds 26 apart
// give the same text.
std::string bytes_of(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + (i * 31 + seed * 7 + i / 97) % 26);
    return s;
}

// fsck.fat messages that the design causes knowingly: only the first FAT
// copy is written, so the copies differ and fsck says it uses the first.
const char* const kAcceptedFsck[] = {
    "FATs differ but appear to be intact.",
    "  Using first FAT.",
};

// Gives each test a fresh 64M image, attached to the driver and mounted. The parameter picks the
// layout: true puts the volume in a partition behind an MBR, false starts it at byte 0. The driver
// and mtools take turns on the same image, and mt() is the hand-over point between them. A remount
// happens there, so tests use the globals fs and dd directly and look up entries and directories
// again after a put, get, mdir or mt call.
class CardVolume : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The skip ends SetUp here and keeps the test body from running, but TearDown still runs,
        // so it has to cope with a card that was never attached.
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat/mtools not installed";
        mbr_ = GetParam();
        img_ = temp_path("card.img");
        host_ = temp_path("host");
        const std::string cmd = source_dir() + "/tools/mkcard.sh " + img_ + " 64M" + (mbr_ ? "" : " --no-mbr");
        std::string out;
        ASSERT_EQ(shell(cmd, &out), 0) << out;
        // 2048 sectors of 512 bytes are 1048576 bytes, exactly 1 MiB. fsck_complaints relies on
        // this when it skips one 1M block, so the two must change together.
        offset_ = mbr_ ? 2048u * 512 : 0;
        std::string error;
        ASSERT_TRUE(card_.open_image(img_, &error)) << error;
        // The card has to be attached before mount(), which starts by initialising the driver.
        attach(&card_);
        mount();
    }
    void TearDown() override
    {
        // The mount is dropped while the card is still attached, and the card is detached before
        // the fixture destroys card_.
        reset_rootdir();
        attach(nullptr);
        unlink(img_.c_str());
        unlink(host_.c_str());
        // This copy exists only after fsck_complaints ran on the MBR layout; otherwise unlink just
        // fails and the result is ignored.
        unlink((img_ + ".part").c_str());
    }
    void mount()
    {
        // Drops the previous mount first, so this serves both SetUp and the remount after each
        // mtools run. A failed ASSERT returns from mount() only; the caller carries on with the
        // failure recorded.
        reset_rootdir();
        ASSERT_EQ(sd_raw_init(), 1);
        ASSERT_EQ(openroot(), 0) << diagnostics;
    }
    // mtools on the image: our cache is written first and dropped after.
    int mt(const std::string& tool, const std::string& args, std::string* out = nullptr)
    {
        // Without this sync mtools would read an image that lacks sectors still waiting in the
        // driver's cache.
        EXPECT_EQ(sd_raw_sync(), 1);
        // The @@ suffix tells mtools at which byte the volume starts: 1048576 with an MBR, 0
        // without. MTOOLS_SKIP_CHECK turns off the mtools sanity checks on the boot sector.
        const int rc =
            shell("MTOOLS_SKIP_CHECK=1 " + tool + " -i '" + img_ + "@@" + std::to_string(offset_) + "' " + args, out);
        // mtools may have changed the FAT or directories behind the driver's back, so anything
        // read earlier is stale.
        mount();
        return rc;
    }
    // Writes a file to the card through mtools. The name has no leading slash, unlike the path for
    // get(), and may contain a directory, as in "SUB/crossing the border.txt".
    void put(const std::string& name, const std::string& content)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before mcopy reads the file.
        std::ofstream(host_, std::ios::binary) << content;
        std::string out;
        ASSERT_EQ(mt("mcopy", "-o '" + host_ + "' '::/" + name + "'", &out), 0) << out;
    }
    // Reads a file from the card through mtools. A failed copy returns an empty string just like
    // an empty file does; only the EXPECT on the mcopy result tells the two apart.
    std::string get(const std::string& path)
    {
        // put() uses the same host file, so its old content must go, or a failed mcopy could hand
        // back what was last written. It also spares mcopy from asking about overwriting.
        unlink(host_.c_str());
        std::string out;
        EXPECT_EQ(mt("mcopy", "'::" + path + "' '" + host_ + "'", &out), 0) << out;
        std::ifstream in(host_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Names and sizes of a directory as mtools lists them.
    std::string mdir(const std::string& dir = "/")
    {
        std::string out;
        mt("mdir", "-a '::" + dir + "'", &out);
        return out;
    }
    // fsck.fat -n of the volume; the lines it prints beyond the accepted ones.
    std::vector<std::string> fsck_complaints()
    {
        // No remount follows, as it does in mt(): fsck.fat runs with -n and changes nothing, so
        // the driver's cache stays valid.
        EXPECT_EQ(sd_raw_sync(), 1);
        std::string vol = img_;
        if (mbr_) {
            // fsck.fat expects the volume at the start of its input, so the partition is copied
            // out behind the first 1 MiB.
            vol = img_ + ".part";
            EXPECT_EQ(shell("dd if='" + img_ + "' of='" + vol + "' bs=1M skip=1 status=none"), 0);
        }
        std::string out;
        // The exit status is ignored on purpose, since the accepted FAT difference may affect it.
        // The printed lines decide, and an empty result means no complaint.
        shell("fsck.fat -n '" + vol + "'", &out);
        std::vector<std::string> bad;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Skips the version banner, which must be at the start of the line, the closing
            // summary with the file count, and blank lines.
            if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos || line.empty())
                continue;
            if (line.find("Leaving filesystem unchanged") != std::string::npos)
                continue;
            bool ok = false;
            for (const char* a : kAcceptedFsck)
                ok = ok || line.find(a) != std::string::npos;
            if (!ok)
                bad.push_back(line);
        }
        return bad;
    }
    // Reads from the directory's current position to its end. After the end the position is back
    // at the first entry, so the same handle can be listed again.
    std::vector<std::pair<std::string, uint32_t>> listing(fat16_dir_struct* dir)
    {
        std::vector<std::pair<std::string, uint32_t>> out;
        fat16_dir_entry_struct e;
        while (fat16_read_dir(dir, &e))
            out.emplace_back(e.long_name, e.file_size);
        return out;
    }
    std::string read_all(fat16_file_struct* f)
    {
        std::string out;
        // 700 is not a multiple of 512, so reads start at odd places in a sector and run across
        // sector and cluster borders.
        uint8_t buf[700];
        int16_t n;
        // A count of 0 ends the loop at the end of the file. A negative count ends it too and then
        // fails the EXPECT below, so a read error is not taken for a short file.
        while ((n = fat16_read_file(f, buf, sizeof(buf))) > 0)
            out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        return out;
    }
    // A missing file gives "<missing>", which differs from the "" of an empty file and cannot come
    // from bytes_of, which yields only letters.
    std::string read_root(const std::string& name)
    {
        fat16_file_struct* f = root_open(name.c_str());
        if (f == nullptr)
            return "<missing>";
        std::string s = read_all(f);
        fat16_close_file(f);
        return s;
    }
    // Creates a new root file and writes it in pieces; the last one may be shorter. A piece must
    // be above 0, or the loop never advances, and at most 32767, because the write count comes
    // back as int16_t.
    void write_root(const std::string& name, const std::string& data, size_t piece)
    {
        fat16_file_struct* f = root_open_new(name.c_str());
        ASSERT_NE(f, nullptr) << name;
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(data.data() + at), static_cast<uint16_t>(n)),
                      static_cast<int16_t>(n));
        }
        fat16_close_file(f);
    }

    bool mbr_ = true;
    // host_ is the one exchange file on the host, shared by put() and get().
    std::string img_, host_;
    uint32_t offset_ = 0;
    sim::SdCard card_;
};

TEST_P(CardVolume, ListsAndReadsWhatMtoolsWrote)
{
    const std::string big = bytes_of(5000, 1);
    put("LOG0.txt", bytes_of(100, 2));
    put("A long file name here.txt", big);
    put("deleted.txt", "gone");
    put("GLOGCON.TXT", bytes_of(60, 3));
    put("x", "1");
    put("EMPTY", "");
    // Deleting last leaves freed slots between the long name and GLOGCON.TXT, so the listing below
    // must step over them.
    ASSERT_EQ(mt("mdel", "::/deleted.txt"), 0);

    // mtools keeps LOG0.txt and x as bare 8.3 entries with the lower-case
    // flags; they list as the PC shows them, and names match in any case.
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {"LOG0.txt", 100}, {"A long file name here.txt", 5000}, {"GLOGCON.TXT", 60}, {"x", 1}, {"EMPTY", 0}};
    EXPECT_EQ(listing(dd), want);
    // The listing left the position at the first entry again.
    EXPECT_EQ(dd->entry_next, 0);
    EXPECT_EQ(read_root("A long file name here.txt"), big);
    EXPECT_EQ(read_root("LOG0.TXT"), bytes_of(100, 2));
    EXPECT_EQ(read_root("log0.txt"), bytes_of(100, 2));
    EXPECT_EQ(read_root("EMPTY"), "");
    EXPECT_EQ(read_root("X"), "1");
    // A hit also fills the global dir_entry, which is why the size is checked after each call.
    EXPECT_EQ(root_file_exists("glogcon.txt"), 1);
    EXPECT_EQ(dir_entry.file_size, 60u);
    EXPECT_EQ(root_file_exists("GLOGCON.TXT"), 1);
    EXPECT_EQ(dir_entry.file_size, 60u);
    // A name that is only a prefix of a stored one must not match.
    EXPECT_EQ(root_file_exists("GLOGCON.TX"), 0);
}

// Each 18-character name takes two long-name slots of 13 characters plus the short entry. With "."
// and ".." that makes 2 + 70 * 3 = 212 slots, which need four clusters of 64 slots.
TEST_P(CardVolume, SubdirectoryOfSeveralClustersAndPaths)
{
    ASSERT_EQ(mt("mmd", "::/SUBDIR"), 0);
    std::vector<std::pair<std::string, uint32_t>> want = {{".", 0}, {"..", 0}};
    for (int i = 0; i < 70; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "file number %02d.dat", i);
        // File i is i bytes long, so a size paired with the wrong name shows up in the listing.
        want.emplace_back(name, static_cast<uint32_t>(i));
        // Interleave root files so the directory's clusters are not adjacent.
        if (i % 20 == 10)
            put("filler" + std::to_string(i) + ".bin", bytes_of(3000, 9));
    }
    // Ten files per mtools run, from a directory of their own.
    const std::string dir = temp_path("files");
    ASSERT_EQ(shell("mkdir -p '" + dir + "'"), 0);
    for (int i = 0; i < 70; i += 10) {
        std::string batch;
        for (int k = i; k < i + 10; ++k) {
            // The first two elements of want are "." and "..", so file k is at index k + 2.
            const std::string p = dir + "/" + want[2 + static_cast<size_t>(k)].first;
            std::ofstream(p, std::ios::binary) << bytes_of(static_cast<size_t>(k), static_cast<unsigned>(k));
            batch += " '" + p + "'";
        }
        ASSERT_EQ(mt("mcopy", batch + " ::/SUBDIR/"), 0);
        // By now 30 files are copied and the directory uses 2 + 90 = 92 slots, so it is in its
        // second cluster. This file takes free clusters before the directory needs its third.
        if (i == 20)
            put("between.bin", bytes_of(4100, 4));
    }
    ASSERT_EQ(shell("rm -rf '" + dir + "'"), 0);

    fat16_dir_entry_struct sub;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/SUBDIR", &sub), 1);
    EXPECT_EQ(sub.attributes & 0x10, 0x10);
    // Its chain really spans several clusters.
    int clusters = 1;
    // The count starts at 1 for the first cluster; the next-cluster call returns 0 at the end of
    // the chain.
    for (uint16_t c = sub.cluster; (c = fat16_get_next_cluster(fs, c)) != 0;)
        ++clusters;
    EXPECT_GE(clusters, 4);
    fat16_dir_struct* d = fat16_open_dir(fs, &sub);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(listing(d), want);

    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "SUBDIR/file number 65.dat", &e), 1);
    fat16_file_struct* f = fat16_open_file(fs, &e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), bytes_of(65, 65));
    fat16_close_file(f);
    // A directory entry is refused as a file.
    EXPECT_EQ(fat16_open_file(fs, &sub), nullptr);

    // Names match in any case but must be complete. A trailing slash finds nothing, a file cannot
    // serve as a directory on the way, and ".." is found like an ordinary entry.
    struct PathCase {
        const char* path;
        uint8_t found;
    } paths[] = {{"/", 1},
                 {"/SUBDIR/file number 00.dat", 1},
                 {"/subdir/FILE NUMBER 00.dat", 1},
                 {"/SUBDIR/file number 0.dat", 0},
                 {"/SUBDIR/", 0},
                 {"/between.bin/x", 0},
                 {"/nothing", 0},
                 {"/SUBDIR/..", 1}};
    for (const auto& p : paths)
        EXPECT_EQ(fat16_get_dir_entry_of_path(fs, p.path, &e), p.found) << p.path;
    fat16_close_dir(d);
}

TEST_P(CardVolume, FilesWeWriteReadBackWithMtoolsAndPassFsck)
{
    const std::string testlog = bytes_of(7000, 5);
    write_root("Testlog.txt", testlog, 500);  // crosses three cluster borders

    std::string log12 = bytes_of(3000, 6);
    write_root("LOG12.txt", log12, 3000);
    {
        fat16_file_struct* f = root_open("LOG12.txt");
        ASSERT_NE(f, nullptr);
        // Mode 0 seeks from the start of the file. The 100 bytes at 1000 to 1099 cross the sector
        // border at 1024, and the file must keep its 3000 bytes.
        int32_t at = 1000;
        ASSERT_EQ(fat16_seek_file(f, &at, 0), 1);
        const std::string patch(100, '#');
        ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(patch.data()), 100), 100);
        log12.replace(1000, 100, patch);
        fat16_close_file(f);
    }
    {
        write_root("seek.txt", bytes_of(100, 7), 100);
        fat16_file_struct* f = root_open("seek.txt");
        ASSERT_NE(f, nullptr);
        // Mode 2 seeks from the end and stores the resulting position back: 100 + 1000 = 1100.
        // Writing three bytes there gives 1103. What the gap from 100 to 1099 holds is not
        // checked.
        int32_t d = 1000;
        ASSERT_EQ(fat16_seek_file(f, &d, 2), 1);
        EXPECT_EQ(d, 1100);
        ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>("END"), 3), 3);
        fat16_close_file(f);
    }
    {
        write_root("trunc.txt", bytes_of(5000, 8), 5000);
        fat16_file_struct* f = root_open("trunc.txt");
        ASSERT_NE(f, nullptr);
        // Going from 5000 to 1000 bytes shrinks the chain from three 2 KiB clusters to one; fsck
        // below would report lost clusters.
        ASSERT_EQ(fat16_resize_file(f, 1000), 1);
        fat16_close_file(f);
    }
    write_root("gone.txt", bytes_of(3000, 9), 1000);
    EXPECT_EQ(root_delete("gone.txt"), 0);
    // root_delete returns 0 on success and 1 when the name is not there.
    EXPECT_EQ(root_delete("gone.txt"), 1);
    fat16_file_struct* empty = root_open_new("empty.txt");
    ASSERT_NE(empty, nullptr);
    fat16_close_file(empty);

    const std::string listed = mdir();
    EXPECT_EQ(listed.find("gone"), std::string::npos) << listed;
    EXPECT_EQ(get("/Testlog.txt"), testlog);
    EXPECT_EQ(get("/LOG12.txt"), log12);
    const std::string seek = get("/seek.txt");
    ASSERT_EQ(seek.size(), 1103u);
    EXPECT_EQ(seek.substr(0, 100), bytes_of(100, 7));
    EXPECT_EQ(seek.substr(1100), "END");
    EXPECT_EQ(get("/trunc.txt"), bytes_of(1000, 8));
    EXPECT_EQ(get("/empty.txt"), "");
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});

    // What we list matches what mtools shows: the same long names and sizes.
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {"Testlog.txt", 7000}, {"LOG12.txt", 3000}, {"seek.txt", 1103}, {"trunc.txt", 1000}, {"empty.txt", 0}};
    EXPECT_EQ(listing(dd), want);
    for (const auto& w : want)
        EXPECT_NE(listed.find(w.first), std::string::npos) << w.first << "\n" << listed;
}

// GLOGCON.TXT is a bare 8.3 entry of one slot, directly followed by the slots of its neighbour.
// Updating the size must rewrite that one slot; writing a long-name run in its place would run
// over the neighbour.
TEST_P(CardVolume, GrowingAnEightThreeEntryKeepsItsNeighbour)
{
    put("GLOGCON.TXT", "mode = 0\r\n");
    put("neighbour file.txt", bytes_of(300, 1));
    fat16_file_struct* f = root_open("GLOGCON.TXT");
    ASSERT_NE(f, nullptr);
    // With mode 2 an offset of 0 means appending, here at byte 10.
    int32_t end = 0;
    ASSERT_EQ(fat16_seek_file(f, &end, 2), 1);
    const std::string more = bytes_of(5000, 2);
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>(more.data()), 5000), 5000);
    fat16_close_file(f);

    EXPECT_EQ(get("/GLOGCON.TXT"), "mode = 0\r\n" + more);
    EXPECT_EQ(get("/neighbour file.txt"), bytes_of(300, 1));
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});
}

// The 30 characters fill three long-name slots, four with the short entry, while the 26 read back
// would suggest only three in total. An entry update must use the stored slot count, or it lands
// in the wrong slots.
TEST_P(CardVolume, NameReadBackShorterThanStoredKeepsItsNeighbour)
{
    const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";  // stored whole, reads back as 26
    EXPECT_EQ(root_open_new(name30.c_str()), nullptr);            // created, but not found by its full name
    write_root("next.txt", bytes_of(200, 3), 200);
    fat16_file_struct* f = root_open(name30.substr(0, 26).c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>("0123456789"), 10), 10);
    fat16_close_file(f);

    EXPECT_EQ(get("/" + name30), "0123456789");
    EXPECT_EQ(get("/next.txt"), bytes_of(200, 3));
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});
}

TEST_P(CardVolume, LongRunsListAndDeleteWhole)
{
    // 45 + 41 + 4 = 90 characters, which take seven long-name slots plus the short entry. The
    // listing shows only the first 26, and that cut name must be enough to delete the whole run.
    const std::string name90(std::string(45, 'L') + std::string(41, 'n') + ".txt");
    put(name90, "long");
    put("after.txt", "after");
    const std::vector<std::pair<std::string, uint32_t>> want = {{std::string(26, 'L'), 4}, {"after.txt", 5}};
    EXPECT_EQ(listing(dd), want);
    EXPECT_EQ(root_delete(std::string(26, 'L').c_str()), 0);
    const std::string listed = mdir();
    // The short name made from this long one starts with the same letters, so this catches either
    // part being left behind.
    EXPECT_EQ(listed.find("LLLL"), std::string::npos) << listed;
    EXPECT_EQ(get("/after.txt"), "after");
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});
}

TEST_P(CardVolume, RunAcrossAClusterBorderFollowsTheChain)
{
    // "." and ".." take two slots; twenty 3-slot runs fill 62 of the 64
    // slots of a 2 KiB cluster, so the 21st run crosses into the next cluster.
    ASSERT_EQ(mt("mmd", "::/SUB"), 0);
    const std::string dir = temp_path("subfiles");
    ASSERT_EQ(shell("mkdir -p '" + dir + "'"), 0);
    std::string batch;
    for (int i = 0; i < 20; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "sub entry name %02d", i);
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << "e";
        batch += " '" + p + "'";
    }
    ASSERT_EQ(mt("mcopy", batch + " ::/SUB/"), 0);
    ASSERT_EQ(shell("rm -rf '" + dir + "'"), 0);
    put("pad.bin", bytes_of(4096, 1));  // the next free clusters go to this file
    // Its two long-name slots fill slots 62 and 63 of the first cluster, and the short entry with
    // the size is the first slot of the second.
    put("SUB/crossing the border.txt", "crossing");

    fat16_dir_entry_struct sub;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/SUB", &sub), 1);
    const uint16_t second = fat16_get_next_cluster(fs, sub.cluster);
    ASSERT_NE(second, 0);
    // With adjacent clusters, code that simply moved on by 32 bytes would pass without ever
    // following the FAT.
    ASSERT_NE(second, sub.cluster + 1) << "the directory's clusters must not be adjacent";
    fat16_dir_struct* d = fat16_open_dir(fs, &sub);
    ASSERT_NE(d, nullptr);
    const auto names = listing(d);
    // "." and "..", twenty files and the crossing one.
    ASSERT_EQ(names.size(), 23u);
    EXPECT_EQ(names.back(), (std::pair<std::string, uint32_t>{"crossing the border.txt", 8}));

    fat16_dir_entry_struct e;
    ASSERT_EQ(find_file_in_dir(fs, d, "crossing the border.txt", &e), 1);
    EXPECT_EQ(e.entry_slots, 3);
    fat16_file_struct* f = fat16_open_file(fs, &e);
    ASSERT_NE(f, nullptr);
    // Growing the file from 8 to 13 bytes forces a size update in the short entry, which is in the
    // second cluster.
    ASSERT_EQ(fat16_write_file(f, reinterpret_cast<const uint8_t*>("crossing+more"), 13), 13);
    fat16_close_file(f);
    fat16_close_dir(d);
    EXPECT_EQ(get("/SUB/crossing the border.txt"), "crossing+more");
    EXPECT_EQ(get("/pad.bin"), bytes_of(4096, 1));
    // mtools ran: mounted afresh.
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/SUB", &sub), 1);
    d = fat16_open_dir(fs, &sub);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(find_file_in_dir(fs, d, "crossing the border.txt", &e), 1);
    EXPECT_EQ(fat16_delete_file(fs, &e), 1);
    fat16_close_dir(d);
    EXPECT_EQ(mdir("/SUB").find("crossing"), std::string::npos);
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});
}

TEST_P(CardVolume, SubdirectoryGrowsIntoClearedClusters)
{
    ASSERT_EQ(mt("mmd", "::/SUB"), 0);
    // Free clusters that still hold old data, where the directory will grow.
    put("junk.bin", bytes_of(20000, 5));
    // Deleting frees the clusters but leaves the letters in them. If the driver did not clear a
    // cluster before adding it to the directory, they would be read as entries.
    ASSERT_EQ(mt("mdel", "::/junk.bin"), 0);
    fat16_dir_entry_struct sub;
    ASSERT_EQ(fat16_get_dir_entry_of_path(fs, "/SUB", &sub), 1);
    fat16_dir_struct* d = fat16_open_dir(fs, &sub);
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<std::string, uint32_t>> want = {{".", 0}, {"..", 0}};
    // Bases of at most 8 characters keep the short names distinct.
    for (int i = 0; i < 80; ++i) {
        const std::string name = "sub" + std::to_string(100 + i) + ".txt";
        fat16_dir_entry_struct e;
        ASSERT_EQ(fat16_create_file(d, name.c_str(), &e), 1) << name;
        want.emplace_back(name, 0);
    }
    int clusters = 1;
    for (uint16_t c = sub.cluster; (c = fat16_get_next_cluster(fs, c)) != 0;)
        ++clusters;
    // Each name takes two slots, so 2 + 80 * 2 = 162 slots of 64 per cluster make three clusters.
    EXPECT_EQ(clusters, 3);
    EXPECT_EQ(listing(d), want);
    fat16_close_dir(d);
    const std::string listed = mdir("/SUB");
    EXPECT_NE(listed.find("sub179.txt"), std::string::npos) << listed;
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});
}

TEST_P(CardVolume, FormatEmptiesTheRootDirectory)
{
    // The three files take 2 + 1 + 5 = 8 clusters of 2 KiB, and formatting must give every one of
    // them back.
    const uint32_t free_before = fat16_get_fs_free(fs);
    write_root("one.txt", bytes_of(3000, 1), 3000);
    write_root("two.txt", bytes_of(10, 2), 10);
    write_root("three has a long name.txt", bytes_of(9000, 3), 9000);
    root_format();
    // An argument of 1 restarts the listing and returns 0; an argument of 0 returns the next
    // character, or 0 at the end.
    EXPECT_EQ(rootDirectory_files_stream(1), 0);
    EXPECT_EQ(rootDirectory_files_stream(0), 0);
    EXPECT_EQ(fat16_get_fs_free(fs), free_before);
    EXPECT_EQ(fsck_complaints(), std::vector<std::string>{});
}

TEST_P(CardVolume, StreamListsNamesSeparatedByCommas)
{
    EXPECT_EQ(rootDirectory_files_stream(1), 0);
    EXPECT_EQ(rootDirectory_files_stream(0), 0);  // empty root directory
    write_root("LOG0.txt", "x", 1);
    write_root("GLOGCON.TXT", "y", 1);
    std::string got;
    EXPECT_EQ(rootDirectory_files_stream(1), 0);
    for (char c; (c = rootDirectory_files_stream(0)) != 0;)
        got += c;
    EXPECT_EQ(got, "LOG0.txt,GLOGCON.TXT,");
    EXPECT_EQ(root_file_exists("LOG0.txt"), 1);  // the listing ended at the start
}

TEST_P(CardVolume, ListingIntoABuffer)
{
    write_root("AB", "1", 1);
    write_root("CD", "2", 1);
    // len includes the terminator. "AB,CD," needs 7 bytes, so 6 drops the last comma and returns 1
    // for a full buffer, while 20 holds it all and returns 2. With 2 only "A" fits.
    struct Case {
        int len;
        int result;
        const char* text;
    } cases[] = {{6, 1, "AB,CD"}, {20, 2, "AB,CD,"}, {2, 1, "A"}};
    for (const auto& c : cases) {
        char buf[32];
        // The filler makes a missing terminator visible, as the comparison would then run on into
        // the Zs.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(rootDirectory_files(buf, c.len), c.result) << c.len;
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_P(CardVolume, CardReportAndOpeningMessages)
{
    diagnostics.clear();
    ASSERT_EQ(print_disk_info(fs), 1);
    EXPECT_NE(diagnostics.find("prod:   WAYSD\r\n\r"), std::string::npos) << diagnostics;
    // 64 * 1024 * 1024 bytes: the size of the whole card, the same in both layouts.
    EXPECT_NE(diagnostics.find("size:   67108864\r\n\r"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("serial: 0x12345678"), std::string::npos) << diagnostics;
    EXPECT_EQ(print_disk_info(nullptr), 0);
}

// Runs each CardVolume test once per layout; the suffix mbr or bare in the test name shows which
// one failed.
INSTANTIATE_TEST_SUITE_P(Layouts, CardVolume, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("mbr") : std::string("bare"); });

// Does not use the fixture, because mount() there requires openroot() to succeed.
TEST(OpenRoot, ForeignFirstPartitionIsNotMounted)
{
    if (!have_tools())
        GTEST_SKIP() << "mkfs.fat/mtools not installed";
    const std::string img = temp_path("foreign.img");
    ASSERT_EQ(shell(source_dir() + "/tools/mkcard.sh " + img + " 64M"), 0);
    // Wipe the volume's boot sector: the table still names a partition.
    ASSERT_EQ(shell("dd if=/dev/zero of='" + img + "' bs=512 seek=2048 count=1 conv=notrunc status=none"), 0);
    sim::SdCard c;
    std::string error;
    ASSERT_TRUE(c.open_image(img, &error)) << error;
    attach(&c);
    // The card itself is in order, so initialising succeeds and only the mount fails.
    ASSERT_EQ(sd_raw_init(), 1);
    EXPECT_EQ(openroot(), 1);
    EXPECT_EQ(diagnostics, "Failed Reading Header\r\n\ropening filesystem failed\r\n\r");
    // Nothing is found afterwards, and nothing breaks.
    EXPECT_EQ(root_file_exists("x"), 0);
    EXPECT_EQ(root_open("x"), nullptr);
    EXPECT_EQ(root_open_new("x"), nullptr);
    EXPECT_EQ(root_delete("x"), 1);
    root_format();
    EXPECT_EQ(rootDirectory_files_stream(1), 0);
    EXPECT_EQ(rootDirectory_files_stream(0), 0);
    // The card model is a local object, so the mount and the driver must let go of it before the
    // test returns.
    reset_rootdir();
    attach(nullptr);
    unlink(img.c_str());
}

}  // namespace
