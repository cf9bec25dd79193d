// Entry writing, creation, deletion and file operations on a mkfs.fat
// volume with 512-byte clusters held in memory; slot bytes are checked as
// they lie on the card.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "card_fixture.h"
#include "storage/fat16_date.h"
#include "storage/le.h"
#include "storage/rootdir.h"

using namespace storage_test;

namespace {

// Each test gets its own freshly formatted volume, loaded into the shared buffer mem. The driver
// reaches it through part_, while the helpers read and change the same bytes directly. Tests can
// therefore check what reached the card without trusting the driver's own view, and can prepare
// FAT states the driver would not produce by itself.
class MemVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tools())
            GTEST_SKIP() << "mkfs.fat not installed";
        const std::string img = temp_path("mem.img");
        unlink(img.c_str());
        // 16384 KiB in one-sector clusters is 32768 sectors, so the cluster count stays within the
        // FAT16 range of 4085 to 65524 after the FATs and root directory are taken off. mkfs.fat
        // -C creates the image itself, which is why a leftover file is removed first.
        ASSERT_EQ(shell("mkfs.fat -F 16 -s 1 -C " + img + " 16384"), 0);
        ASSERT_TRUE(load_file(img, &mem));
        unlink(img.c_str());
        // This switch is global and outlives a test, so it is cleared before the volume is opened
        // and again in TearDown.
        mem_write_fails = false;
        ASSERT_TRUE(open_mem_volume(&part_, &vol_, &root_));
        ASSERT_EQ(vol_->header.cluster_size, 512);
    }
    // googletest calls this even when SetUp skipped or failed, so root_ and vol_ may still be null
    // here. The directory is closed before the volume it belongs to.
    void TearDown() override
    {
        mem_write_fails = false;
        fat16_close_dir(root_);
        fat16_close(vol_);
    }
    // Gives a live view into mem, not a copy: a pointer taken before a driver call shows the bytes
    // written by that call. It holds only as long as the buffer of mem is not replaced.
    const uint8_t* at(uint32_t offset) const { return mem.data() + offset; }
    // Entries are 16-bit little-endian, so entry n lies 2 * n bytes behind the start of the FAT;
    // entry 5 is at byte 10.
    uint16_t fat_entry(uint16_t n) const { return le16_load(at(byte_offset(vol_->header.fat_block) + 2u * n)); }
    // Goes around the driver and changes only the FAT copy at fat_block, the one that fat_entry
    // reads.
    void set_fat(uint16_t n, uint16_t v) { le16_store(mem.data() + byte_offset(vol_->header.fat_block) + 2u * n, v); }
    // Follows the links until the driver reports no next cluster. A file without clusters starts
    // at 0 and so has length 0. The chain must end, since a loop would keep this counting forever.
    int chain_length(uint16_t c) const
    {
        int n = 0;
        for (; c != 0; c = fat16_get_next_cluster(vol_, c))
            ++n;
        return n;
    }
    // Also opens a file that is already there, because creating an existing name returns 1 and
    // fills in the found entry. EXPECT is used because the fatal ASSERT macros need a function
    // returning void.
    fat16_file_struct* create_open(const char* name)
    {
        fat16_dir_entry_struct e;
        EXPECT_EQ(fat16_create_file(root_, name, &e), 1) << name;
        return fat16_open_file(vol_, &e);
    }
    // Writes n copies of c at the file's current position, so a different letter marks which bytes
    // a later write replaced. The count comes back as int16_t, so n has to stay at or below 32767
    // to be compared with the result.
    int16_t write(fat16_file_struct* f, size_t n, char c = 'w')
    {
        const std::string data(n, c);
        return fat16_write_file(f, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(n));
    }
    // Copies the whole root directory, which on FAT16 is a fixed region ending where the cluster
    // area begins. Being a copy, it can be compared with the state after a later write.
    std::vector<uint8_t> root_bytes() const
    {
        return {mem.begin() + byte_offset(vol_->header.root_dir_block),
                mem.begin() + byte_offset(vol_->header.cluster_zero)};
    }
    // The 13 characters of a long-name slot, low bytes, as 16-bit values.
    static std::vector<uint16_t> lfn_chars(const uint8_t* slot)
    {
        std::vector<uint16_t> out;
        for (uint8_t o : lfn_char_offsets)
            out.push_back(le16_load(slot + o));
        return out;
    }

    // Has to live as long as vol_, because the open volume keeps using its device functions:
    // RefusedWrite swaps device_write in here after opening and expects the driver to follow.
    partition_struct part_{};
    fat16_fs_struct* vol_ = nullptr;
    fat16_dir_struct* root_ = nullptr;
};

// Pins down every byte of the smallest run, one long-name slot followed by the short entry, at the
// very start of an empty root directory.
TEST_F(MemVolume, TestlogRunAsWritten)
{
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_create_file(root_, "Testlog.txt", &e), 1);
    ASSERT_EQ(byte_offset(e.entry_place), byte_offset(vol_->header.root_dir_block));
    const uint8_t* lfn = at(byte_offset(e.entry_place));
    const uint8_t* sfn = lfn + 32;
    // Sequence number 1 with 0x40 added, which marks the slot holding the end of the long name. As
    // it is the only slot, it is both first and last.
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[11], 0x0F);
    EXPECT_EQ(lfn[12], 0);
    EXPECT_EQ(lfn[13], 0x43);
    EXPECT_EQ(le16_load(lfn + 26), 0);
    // The 11 characters leave two of the 13 places: one takes the 0x0000 terminator, the rest is
    // filled with 0xFFFF.
    const std::vector<uint16_t> chars = {'T', 'e', 's', 't', 'l', 'o', 'g', '.', 't', 'x', 't', 0x0000, 0xFFFF};
    EXPECT_EQ(lfn_chars(lfn), chars);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sfn), 11), "Testlog txt");
    // Attributes, case, times and sizes all 0 but the dates: created,
    // modified and accessed 1980-01-01 00:00 while the time is not known.
    std::vector<uint8_t> fields(21, 0);
    // The vector starts at slot byte 11, hence the subtraction. 1980-01-01 packs to (0 << 9) | (1
    // << 5) | 1 = 0x21, so only the low byte of each date differs from 0.
    for (int date_at : {16, 18, 24})
        fields[date_at - 11] = 0x21;
    EXPECT_EQ(std::vector<uint8_t>(sfn + 11, sfn + 32), fields);
    EXPECT_EQ(sfn[32], 0);  // nothing behind the run
}

// The stamp dates what is written: a new entry is created and modified at
// the stamp, a later write modifies it at the stamp then, and keeps its
// creation; one made while the time was not known is created at the first
// write that knows it.
TEST_F(MemVolume, EntriesAreDatedByTheStamp)
{
    struct Stamp {
        uint16_t date, time;
    };
    // The driver takes date and time from these two globals, so setting them stands in for a clock
    // that moves between operations.
    const auto stamp = [](Stamp s) {
        fat16_stamp_date = s.date;
        fat16_stamp_time = s.time;
    };
    const auto created = [](const uint8_t* sfn) { return Stamp{le16_load(sfn + 16), le16_load(sfn + 14)}; };
    const auto modified = [](const uint8_t* sfn) { return Stamp{le16_load(sfn + 24), le16_load(sfn + 22)}; };
    const auto same = [](Stamp a, Stamp b) { return a.date == b.date && a.time == b.time; };
    const Stamp unknown{fat16_date(1980, 1, 1), 0};
    const Stamp first{fat16_date(2026, 12, 22), fat16_time(12, 34, 56)};
    const Stamp later{fat16_date(2026, 12, 23), fat16_time(0, 0, 1)};
    // Years count from 1980, so 2026 is stored as 46, above four bits of month and five bits of
    // day.
    EXPECT_EQ(first.date, (46 << 9) | (12 << 5) | 22);
    // Seconds are kept in units of two, so 56 becomes 28.
    EXPECT_EQ(first.time, (12 << 11) | (34 << 5) | 28);

    stamp(first);
    fat16_file_struct* a = create_open("A.TXT");
    // A.TXT takes slot 0 for its long name and slot 1 for the short entry, whose date and time
    // fields are the ones checked.
    const uint8_t* a_sfn = at(byte_offset(vol_->header.root_dir_block) + 32);
    EXPECT_TRUE(same(created(a_sfn), first));
    EXPECT_TRUE(same(modified(a_sfn), first));
    stamp(later);
    ASSERT_EQ(write(a, 10), 10);
    EXPECT_TRUE(same(created(a_sfn), first));
    EXPECT_TRUE(same(modified(a_sfn), later));
    EXPECT_EQ(le16_load(a_sfn + 18), later.date);  // last access
    fat16_close_file(a);

    stamp(unknown);
    fat16_file_struct* b = create_open("B.TXT");
    // The run of B.TXT follows in slots 2 and 3, so its short entry is at 3 * 32 = 96.
    const uint8_t* b_sfn = at(byte_offset(vol_->header.root_dir_block) + 96);
    EXPECT_TRUE(same(created(b_sfn), unknown));
    stamp(later);
    ASSERT_EQ(write(b, 10), 10);
    EXPECT_TRUE(same(created(b_sfn), later));
    EXPECT_TRUE(same(modified(b_sfn), later));
    fat16_close_file(b);

    // An entry read back from the card keeps the creation found there.
    fat16_file_struct* again = create_open("A.TXT");
    stamp(later);
    ASSERT_EQ(write(again, 20), 20);  // grows: the entry is written again
    EXPECT_EQ(le32_load(a_sfn + 28), 20u);
    EXPECT_TRUE(same(created(a_sfn), first));
    fat16_close_file(again);
    // Puts the globals back to the unknown time, since other tests, such as TestlogRunAsWritten,
    // expect 1980-01-01 in new entries.
    stamp(unknown);
}

// One name and the slots it must produce. first_sequence is long_slots with 0x40 added, and
// short_name is the 11 raw bytes, padded with spaces and without a dot.
struct NameCase {
    const char* name;
    int long_slots;
    uint8_t first_sequence;
    const char* short_name;
};

class EntryNames : public MemVolume, public ::testing::WithParamInterface<NameCase> {};

// Reads the run as a foreign system would: the short entry lies behind long_slots long-name slots,
// and each of these must carry the checksum of that short entry to be accepted as belonging to it.
TEST_P(EntryNames, RunLayout)
{
    const NameCase& c = GetParam();
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_create_file(root_, c.name, &e), 1);
    const uint8_t* first = at(byte_offset(e.entry_place));
    EXPECT_EQ(first[0], c.first_sequence);
    const uint8_t* sfn = first + 32 * c.long_slots;
    EXPECT_NE(sfn[11], 0x0F);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sfn), 11), c.short_name);
    const uint8_t sum = fat16_short_name_checksum(sfn);
    // The long name on the card is the name cut to 31 characters.
    std::string stored;
    // The slot for ordinal k lies long_slots - k places into the run. With three slots, ordinals
    // 3, 2 and 1 are at bytes 0, 32 and 64.
    for (int k = c.long_slots; k >= 1; --k) {
        const uint8_t* slot = first + 32 * (c.long_slots - k);
        EXPECT_EQ(slot[0] & 0x3F, k);
        EXPECT_EQ(slot[13], sum);
        std::string part;
        // Skips the terminator and the padding. The names are plain ASCII, so narrowing each
        // 16-bit value to char loses nothing.
        for (uint16_t ch : lfn_chars(slot))
            if (ch != 0 && ch != 0xFFFF)
                part += static_cast<char>(ch);
        stored = part + stored;  // highest ordinal first on the card
    }
    EXPECT_EQ(stored, std::string(c.name).substr(0, 31));
    EXPECT_EQ(sfn[32], 0);
}

// The rows sit at the borders of the naming rules. Thirteen characters fill one slot exactly and a
// fourteenth needs a second; a name cut to 31 needs three. A base longer than eight characters
// keeps six and gets a two-character tail, 00 while the file has no cluster. The extension is
// taken from the last dot, so "a.b.long" gives "a.b" and "lon".
INSTANTIATE_TEST_SUITE_P(
    Names, EntryNames,
    ::testing::Values(NameCase{"Testlog.txt", 1, 0x41, "Testlog txt"},
                      NameCase{"abcdefghijklm", 1, 0x41, "abcdef00   "},
                      NameCase{"abcdefghijklmn", 2, 0x42, "abcdef00   "},
                      NameCase{"LOG123456.txt", 1, 0x41, "LOG12300txt"}, NameCase{"noext", 1, 0x41, "noext      "},
                      NameCase{"dot.", 1, 0x41, "dot        "}, NameCase{"a.b.long", 1, 0x41, "a.b     lon"},
                      NameCase{"a name of more than thirty-one characters.txt", 3, 0x43, "a name00   "}),
    [](const auto& info) {
        std::string n;
        // googletest allows only letters, digits and underscores in a parameter name, and the
        // table holds dots, spaces and a hyphen. The cast is needed because isalnum is undefined
        // for negative char values.
        for (const char* p = info.param.name; *p; ++p)
            n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// The files a, b and c take two slots each, 0 to 5, and deleting a opens a gap of two. The
// 13-character name fills only two slots but is placed as if it needed three, so it lands in slot
// 6. The shorter "ab.x" then fits the gap.
TEST_F(MemVolume, ThirteenCharacterNameLooksForThreeFreeSlots)
{
    // Two free slots at the start, then a live entry: a 13-character name
    // (one long-name slot, no terminator) is placed behind it.
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_create_file(root_, "a", &e), 1);
    ASSERT_EQ(fat16_create_file(root_, "b", &e), 1);
    ASSERT_EQ(fat16_create_file(root_, "c", &e), 1);
    // e still describes c after the last creation, so a has to be looked up before it can be
    // deleted.
    ASSERT_EQ(find_file_in_dir(vol_, root_, "a", &e), 1);
    ASSERT_EQ(fat16_delete_file(vol_, &e), 1);  // slots 0 and 1 free again
    ASSERT_EQ(fat16_create_file(root_, "abcdefghijklm", &e), 1);
    EXPECT_EQ(byte_offset(e.entry_place), byte_offset(vol_->header.root_dir_block) + 6 * 32);
    // Bytes 30 and 31 hold the slot's thirteenth character, so here a letter stands where a
    // shorter name has its terminator or padding.
    EXPECT_EQ(le16_load(at(byte_offset(e.entry_place)) + 30), 'm');
    ASSERT_EQ(fat16_create_file(root_, "ab.x", &e), 1);
    EXPECT_EQ(byte_offset(e.entry_place), byte_offset(vol_->header.root_dir_block));
}

// Entries 2 to 0x1AA are marked used so that the first write is given cluster 0x1AB. Until then
// the tail is 00. Afterwards it comes from the low byte 0xAB: the digits 10 and 11, counted on
// from 'a', give "kl".
TEST_F(MemVolume, ShortNameTailFollowsTheFirstCluster)
{
    for (uint16_t n = 2; n < 0x1AB; ++n)
        set_fat(n, 0xFFFF);
    fat16_file_struct* f = create_open("LOG123456.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(at(byte_offset(f->dir_entry.entry_place))[13], 0x17);
    ASSERT_EQ(write(f, 10), 10);
    EXPECT_EQ(f->dir_entry.cluster, 0x1AB);
    const uint8_t* sfn = at(byte_offset(f->dir_entry.entry_place) + 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sfn), 11), "LOG123kltxt");
    // The short name changed with the first write, so the checksum in the long-name slot must
    // change with it; otherwise the long name would no longer match its short entry.
    EXPECT_EQ(at(byte_offset(f->dir_entry.entry_place))[13], fat16_short_name_checksum(sfn));
    EXPECT_EQ(le32_load(sfn + 28), 10u);
    fat16_close_file(f);
}

// Creation looks the name up first, ignoring case. On a match it hands back the entry with the
// name as stored and writes nothing, which the device's write counter shows.
TEST_F(MemVolume, CreatingAnExistingNameWritesNothingWhateverItsCase)
{
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_create_file(root_, "TESTLOG.TXT", &e), 1);
    const uint64_t writes = mem_writes;
    for (const char* same : {"TESTLOG.TXT", "Testlog.txt", "testlog.TXT"}) {
        ASSERT_EQ(fat16_create_file(root_, same, &e), 1) << same;
        EXPECT_EQ(mem_writes, writes) << same;
        // The lookup leaves the directory rewound, so the listing below starts at the first entry
        // and counts the whole directory.
        EXPECT_EQ(root_->entry_next, 0);
        EXPECT_STREQ(e.long_name, "TESTLOG.TXT");
    }
    int n = 0;
    while (fat16_read_dir(root_, &e))
        ++n;
    EXPECT_EQ(n, 1);
}

// The search runs forward from the current listing position and does not wrap around. After two
// reads a is already behind it, so the first lookup fails. Hit or miss, the position goes back to
// the start, which is why the same lookup then succeeds.
TEST_F(MemVolume, LookupFromTheMiddleOfAListingSeesOnlyTheRest)
{
    fat16_dir_entry_struct e;
    for (const char* n : {"a", "b", "c"})
        ASSERT_EQ(fat16_create_file(root_, n, &e), 1);
    ASSERT_EQ(fat16_read_dir(root_, &e), 1);
    ASSERT_EQ(fat16_read_dir(root_, &e), 1);
    EXPECT_EQ(find_file_in_dir(vol_, root_, "a", &e), 0);
    EXPECT_EQ(root_->entry_next, 0);
    EXPECT_EQ(find_file_in_dir(vol_, root_, "a", &e), 1);
    EXPECT_EQ(root_->entry_next, 0);
}

// A step of 64 bytes fills every second slot, so half the directory is free but no two free slots
// adjoin. "a.txt" needs two in a row, and creation must fail instead of splitting the run.
TEST_F(MemVolume, ScatteredFreeSlotsDoNotHoldATwoSlotRun)
{
    // Every other root slot holds a live 8.3 entry.
    for (uint32_t o = byte_offset(vol_->header.root_dir_block); o < byte_offset(vol_->header.cluster_zero); o += 64) {
        uint8_t* s = mem.data() + o;
        memcpy(s, "FILE    BIN", 11);
        s[11] = 0x20;
    }
    fat16_dir_entry_struct e;
    EXPECT_EQ(fat16_create_file(root_, "a.txt", &e), 0);
}

// The 28-character name takes three long-name slots and the short entry. Deleting may change only
// the first byte of each to 0xE5, and must free the file's clusters as well.
TEST_F(MemVolume, DeletingMarksEverySlotAndKeepsTheirBytes)
{
    fat16_file_struct* f = create_open("a name of twenty-nine chars.");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write(f, 1500), 1500);  // three clusters
    const uint16_t first = f->dir_entry.cluster;
    const uint32_t offset = byte_offset(f->dir_entry.entry_place);
    fat16_close_file(f);
    // Holds five slots, the four of the run and the one behind it, copied because at() would show
    // the bytes after deletion.
    const std::vector<uint8_t> before(mem.begin() + offset, mem.begin() + offset + 5 * 32);

    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_read_dir(root_, &e), 1);
    EXPECT_EQ(e.entry_slots, 4);
    EXPECT_EQ(fat16_delete_file(vol_, &e), 1);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(at(offset + 32 * s)[0], 0xE5) << s;
        // Compares bytes 1 to 31 of each slot; byte 0 is left out because it now holds the
        // deletion mark.
        EXPECT_TRUE(std::equal(before.begin() + 32 * s + 1, before.begin() + 32 * (s + 1), at(offset + 32 * s) + 1));
    }
    EXPECT_EQ(at(offset + 4 * 32)[0], 0);  // the slot behind the run is untouched
    EXPECT_EQ(fat_entry(first), 0);
    EXPECT_EQ(fat16_read_dir(root_, &e), 0);
}

// A file never written to has first cluster 0 and so no chain to free. That must not count as a
// failure, and both of its slots still have to be marked.
TEST_F(MemVolume, DeletingAnEmptyFileReportsSuccess)
{
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_create_file(root_, "empty.txt", &e), 1);
    ASSERT_EQ(find_file_in_dir(vol_, root_, "empty.txt", &e), 1);
    EXPECT_EQ(fat16_delete_file(vol_, &e), 1);
    EXPECT_EQ(at(byte_offset(e.entry_place))[0], 0xE5);
    EXPECT_EQ(at(byte_offset(e.entry_place) + 32)[0], 0xE5);
}

TEST_F(MemVolume, FormatStopsOnAnEntryThatWillNotGoAway)
{
    fat16_dir_entry_struct e;
    ASSERT_EQ(fat16_create_file(root_, "one", &e), 1);
    ASSERT_EQ(fat16_create_file(root_, "two", &e), 1);
    // root_format works on these globals instead of taking arguments. They are set back to null
    // afterwards because TearDown closes the volume and directory they point to.
    fs = vol_;
    dd = root_;
    mem_write_fails = true;
    root_format();  // returns: the first entry stays, the loop ends
    mem_write_fails = false;
    fs = nullptr;
    dd = nullptr;
    EXPECT_EQ(fat16_read_dir(root_, &e), 1);
    EXPECT_STREQ(e.long_name, "one");
}

// After exactly 512 bytes the position is on a cluster border with no cluster behind it, which
// pos_cluster = 0 records. No cluster is taken in advance; the next single byte appends and links
// the second one.
TEST_F(MemVolume, WholeClusterWriteLeavesNoCurrentCluster)
{
    fat16_file_struct* f = create_open("log.txt");
    ASSERT_EQ(write(f, 512), 512);
    EXPECT_EQ(f->pos, 512u);
    EXPECT_EQ(f->pos_cluster, 0);
    EXPECT_EQ(chain_length(f->dir_entry.cluster), 1);
    ASSERT_EQ(write(f, 1), 1);
    EXPECT_EQ(chain_length(f->dir_entry.cluster), 2);
    EXPECT_EQ(f->pos_cluster, fat16_get_next_cluster(vol_, f->dir_entry.cluster));
    fat16_close_file(f);
}

// Bytes 100 to 1099 are replaced across the borders at 512 and 1024, inside a file of 1200 bytes.
// Size and first cluster stay the same, so the directory region has to stay identical.
TEST_F(MemVolume, OverwritingInsideChangesNoSlot)
{
    fat16_file_struct* f = create_open("log.txt");
    ASSERT_EQ(write(f, 1200), 1200);
    const std::vector<uint8_t> dir = root_bytes();
    int32_t p = 100;
    ASSERT_EQ(fat16_seek_file(f, &p, 0), 1);
    ASSERT_EQ(write(f, 1000, 'o'), 1000);
    EXPECT_EQ(root_bytes(), dir);
    p = 0;
    ASSERT_EQ(fat16_seek_file(f, &p, 0), 1);
    // A hundred bytes larger than the file, so the read has to stop at the recorded size and
    // return 1200.
    uint8_t buf[1300];
    EXPECT_EQ(fat16_read_file(f, buf, sizeof(buf)), 1200);
    EXPECT_EQ(buf[99], 'w');
    EXPECT_EQ(buf[100], 'o');
    EXPECT_EQ(buf[1099], 'o');
    EXPECT_EQ(buf[1100], 'w');
    EXPECT_EQ(fat16_read_file(f, buf, 1), 0);
    fat16_close_file(f);
}

struct FullCase {
    const char* name;
    size_t size_before;  // file size when the card fills up
    int16_t result;      // of writing 600 more bytes at the end
};

class FullCard : public MemVolume, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullCard, WriteAtTheEnd)
{
    fat16_file_struct* f = create_open("log.txt");
    if (GetParam().size_before > 0) {
        ASSERT_EQ(write(f, GetParam().size_before), static_cast<int16_t>(GetParam().size_before));
    }
    // Half the FAT size in bytes is the number of entries. Every free one is marked used, while
    // the file's own chain is left alone.
    for (uint32_t n = 2; n < vol_->header.fat_size / 2; ++n)
        if (fat_entry(static_cast<uint16_t>(n)) == 0)
            set_fat(static_cast<uint16_t>(n), 0xFFFF);
    // With 1000 bytes in two clusters, 1024 - 1000 = 24 bytes still fit and are reported as a
    // short write. At 0 or 1024 bytes there is no room at all and the result is -1.
    EXPECT_EQ(write(f, 600), GetParam().result);
    EXPECT_EQ(f->dir_entry.file_size, GetParam().size_before + (GetParam().result > 0 ? GetParam().result : 0));
    fat16_close_file(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullCard,
                         ::testing::Values(FullCase{"no_cluster", 0, -1}, FullCase{"end_of_last_cluster", 1024, -1},
                                           FullCase{"room_in_last_cluster", 1000, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that refuses writes to the data region from one cluster on, while
// the FAT and the directory still take them.
uint32_t refuse_data_from = 0xFFFFFFFF;
uint8_t write_refusing_data(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length)
{
    // Only the start of a write is compared. The FAT and the root directory lie below the data
    // region, so their writes pass while the threshold points at a cluster.
    if (byte_offset(block, at) >= refuse_data_from)
        return 0;
    return mem_write(block, at, buffer, length);
}

struct RefusedCase {
    const char* name;
    size_t size_before;  // written while the card takes everything
    size_t write;        // then this many bytes
    int16_t result;
    uint32_t size_after;
    int clusters_after;  // the chain as the FAT holds it
};

class RefusedWrite : public MemVolume, public ::testing::WithParamInterface<RefusedCase> {};

// A data write the card refuses leaves no cluster behind the file's end,
// and the next write goes on from the recorded size.
TEST_P(RefusedWrite, ChainKeepsWhatTheSizeNeeds)
{
    const RefusedCase& c = GetParam();
    fat16_file_struct* f = create_open("log.txt");
    if (c.size_before > 0) {
        ASSERT_EQ(write(f, c.size_before), static_cast<int16_t>(c.size_before));
    }
    // Allocation is first fit, so this trial append finds the lowest free cluster, and freeing it
    // makes the next append take it again. Any other cluster the write could get lies above it and
    // is refused too.
    const uint16_t first_free = fat16_append_clusters(vol_, 0, 1);
    ASSERT_NE(first_free, 0);
    fat16_free_clusters(vol_, first_free);
    // Refused from the next cluster an append would take on.
    refuse_data_from = byte_offset(fat16_cluster_place(vol_, first_free));
    // Only the write function is swapped; reading goes on unchanged, so the chain can still be
    // followed.
    part_.device_write = write_refusing_data;
    EXPECT_EQ(write(f, c.write), c.result);
    part_.device_write = mem_write;
    refuse_data_from = 0xFFFFFFFF;
    EXPECT_EQ(f->dir_entry.file_size, c.size_after);
    EXPECT_EQ(chain_length(f->dir_entry.cluster), c.clusters_after);
    EXPECT_EQ(fat_entry(first_free), 0) << "the cluster the refused write took is free again";
    // The card takes writes again: the file grows from its recorded end.
    ASSERT_EQ(write(f, 10, 'n'), 10);
    EXPECT_EQ(f->dir_entry.file_size, c.size_after + 10);
    // Adding 511 rounds up to whole clusters: a size of 522 gives 1033 / 512 = 2.
    EXPECT_EQ(chain_length(f->dir_entry.cluster), static_cast<int>((c.size_after + 10 + 511) / 512));
    fat16_close_file(f);
}

// In "across_a_cluster_end" the old cluster still takes 512 - 500 = 12 bytes, and the other 88
// need a new cluster that is refused. The result is 12 and the file ends exactly at 512.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedWrite,
                         ::testing::Values(RefusedCase{"new_file", 0, 100, 0, 0, 0},
                                           RefusedCase{"at_a_cluster_end", 512, 100, 0, 512, 1},
                                           RefusedCase{"across_a_cluster_end", 500, 100, 12, 512, 1},
                                           RefusedCase{"two_clusters_on", 1024, 600, 0, 1024, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SeekCase {
    const char* name;
    int32_t distance;
    uint8_t whence;
    uint8_t result;
    uint32_t pos;   // afterwards
    uint32_t size;  // afterwards
    int clusters;
};

class Seek : public MemVolume, public ::testing::WithParamInterface<SeekCase> {};

// A refused seek must leave position, size and chain as they were. Only growing past the end may
// change the file: 100 + 1000 = 1100 bytes need three clusters.
TEST_P(Seek, FromAHundredByteFileAtFifty)
{
    const SeekCase& c = GetParam();
    fat16_file_struct* f = create_open("log.txt");
    ASSERT_EQ(write(f, 100), 100);
    int32_t p = 50;
    ASSERT_EQ(fat16_seek_file(f, &p, 0), 1);
    // The seek reads the distance from this variable and writes the new position back to it, so it
    // works on a copy of the parameter.
    int32_t d = c.distance;
    EXPECT_EQ(fat16_seek_file(f, &d, c.whence), c.result);
    if (c.result) {
        EXPECT_EQ(static_cast<uint32_t>(d), c.pos);
    }
    EXPECT_EQ(f->pos, c.pos);
    EXPECT_EQ(f->dir_entry.file_size, c.size);
    EXPECT_EQ(chain_length(f->dir_entry.cluster), c.clusters);
    fat16_close_file(f);
}

// Whence 0 counts from the start, 1 from the current position and 2 from the end. The refused
// negative rows each land on -1: 50 - 51, 100 - 101 and 0 - 1.
INSTANTIATE_TEST_SUITE_P(Cases, Seek,
                         ::testing::Values(SeekCase{"end", 0, 2, 1, 100, 100, 1},
                                           SeekCase{"bad_whence", 0, 3, 0, 50, 100, 1},
                                           SeekCase{"grow_past_end", 1000, 2, 1, 1100, 1100, 3},
                                           SeekCase{"back_from_current", -20, 1, 1, 30, 100, 1},
                                           SeekCase{"below_start_from_current", -51, 1, 0, 50, 100, 1},
                                           SeekCase{"below_start_from_end", -101, 2, 0, 50, 100, 1},
                                           SeekCase{"negative_from_start", -1, 0, 0, 50, 100, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemVolume, ResizeCutsAndFrees)
{
    fat16_file_struct* f = create_open("log.txt");
    ASSERT_EQ(write(f, 1500), 1500);
    // The cluster numbers are noted before cutting, because the links that lead to them are gone
    // afterwards.
    const uint16_t first = f->dir_entry.cluster;
    const uint16_t second = fat16_get_next_cluster(vol_, first);
    const uint16_t third = fat16_get_next_cluster(vol_, second);
    ASSERT_EQ(fat16_resize_file(f, 1), 1);
    EXPECT_EQ(chain_length(first), 1);
    EXPECT_EQ(fat_entry(second), 0);
    EXPECT_EQ(fat_entry(third), 0);
    // The position stood at 1500, behind the new end, and has to be pulled back to it.
    EXPECT_EQ(f->pos, 1u);
    ASSERT_EQ(fat16_resize_file(f, 0), 1);
    EXPECT_EQ(fat_entry(first), 0);
    EXPECT_EQ(f->dir_entry.cluster, 0);
    // Short-entry bytes 26 and 28 hold the first cluster and the size. Both must be 0 on the card,
    // or the entry would still point at a freed cluster.
    const uint8_t* sfn = at(byte_offset(f->dir_entry.short_place));
    EXPECT_EQ(le16_load(sfn + 26), 0);
    EXPECT_EQ(le32_load(sfn + 28), 0u);
    uint8_t b;
    EXPECT_EQ(fat16_read_file(f, &b, 1), 0);
    fat16_close_file(f);
}

}  // namespace
