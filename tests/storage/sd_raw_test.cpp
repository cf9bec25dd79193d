// The card driver against the SPI-mode card model: command frames, retry
// limits, the one-block write-back cache and its bus traffic, interval
// reads, the CID/CSD report and format_card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "format_card.h"
#include "storage/fat16_volume.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

using namespace storage_test;

namespace {

// 1 MiB is 2048 blocks of 512 bytes, so the byte offsets below 1048576 used here fall on patterned
// data.
constexpr uint32_t kImageBytes = 1 << 20;

// The driver at a card byte offset, as the cases give them.
uint8_t read_at(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    // Splits the offset into a block number and the byte within it: 8200 becomes block 16, byte 8.
    return sd_raw_read(static_cast<card_block>(offset >> 9), static_cast<uint16_t>(offset & 511), buffer, length);
}
uint8_t write_at(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    return sd_raw_write(static_cast<card_block>(offset >> 9), static_cast<uint16_t>(offset & 511), buffer, length);
}
// The byte address of the cached block (sd_raw_no_block: none).
uint64_t cached_address()
{
    // The no-block marker is passed through unscaled, so that a test can tell an empty cache from
    // a block address.
    return raw_block_number == sd_raw_no_block ? sd_raw_no_block : byte_offset(raw_block_number);
}

// A card over a 1 MiB image whose byte i holds pattern(i).
class SdRawTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the cases may rely on an open,
    // attached card.
    void SetUp() override
    {
        path_ = temp_path("raw.img");
        std::vector<uint8_t> data(kImageBytes);
        for (uint32_t i = 0; i < kImageBytes; ++i)
            data[i] = pattern(i);
        ASSERT_TRUE(save_file(path_, data));
        std::string error;
        ASSERT_TRUE(card_.open_image(path_, &error)) << error;
        attach(&card_);
    }
    void TearDown() override
    {
        // Detached first, because card_ is a member and is destroyed after this method returns;
        // the bus must not keep a pointer to it.
        attach(nullptr);
        unlink(path_.c_str());
    }
    // i * 7 alone repeats every 256 bytes, so all blocks would look alike. The block number mixed
    // in tells neighbours apart: byte 0 of block 0 is 0, byte 0 of block 1 is 1. Blocks 256 apart
    // are the same again.
    static uint8_t pattern(uint32_t i) { return static_cast<uint8_t>((i * 7) ^ (i >> 9)); }
    uint64_t cmds(int c) const { return card_.stats().commands[static_cast<size_t>(c)]; }
    // Reads the file through a descriptor of its own, past the driver, so it shows what has
    // reached the card and not what still waits in the cache. Callers sync first where the data
    // may be dirty.
    std::vector<uint8_t> image_bytes(uint32_t offset, uint32_t n) const
    {
        std::vector<uint8_t> out(n);
        const int f = open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(f, out.data(), n, offset), static_cast<ssize_t>(n));
        close(f);
        return out;
    }
    // The command index of every frame the card saw, in order.
    std::vector<int> frames() const
    {
        std::vector<int> out;
        for (size_t i = 0; i + 1 < bus_log.size(); ++i) {
            // A frame is taken to start at a byte 01xxxxxx that follows two FF bytes while the
            // card is selected; one FF is enough at the very start of the log. The low six bits
            // are the index: 0x51 & 0x3F is 17.
            if (bus_log[i].selected && bus_log[i].mosi == 0xFF && (bus_log[i + 1].mosi & 0xC0) == 0x40 &&
                (i == 0 || bus_log[i - 1].mosi == 0xFF))
                out.push_back(bus_log[i + 1].mosi & 0x3F);
        }
        return out;
    }

    sim::SdCard card_;
    std::string path_;
};

TEST_F(SdRawTest, InitLeavesBlockZeroCleanInTheCacheAtTheFastClock)
{
    // raw_block_written is 1 for a clean cache and 0 for a dirty one. Setting it by hand with
    // block 8 imitates a cache left dirty by earlier use, which init has to drop rather than write
    // to a card that may be another one.
    raw_block_written = 0;
    raw_block_number = 8;
    ASSERT_EQ(sd_raw_init(), 1);
    EXPECT_EQ(cached_address(), 0u);
    EXPECT_EQ(raw_block_written, 1);
    EXPECT_EQ(spi_divider, 60);
    EXPECT_EQ(raw_block[5], pattern(5));
    EXPECT_EQ(cmds(24), 0u);  // the dropped dirty block is not written
}

TEST_F(SdRawTest, CommandFramesOnTheWire)
{
    // Logging has to be on before init, since the frames under test are sent inside it.
    log_bus = true;
    ASSERT_EQ(sd_raw_init(), 1);
    // Ten idle bytes with the card released, then FF and CMD0 with its CRC.
    ASSERT_GE(bus_log.size(), 17u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(bus_log[i].mosi, 0xFF);
        EXPECT_FALSE(bus_log[i].selected);
    }
    const uint8_t cmd0[] = {0xFF, 0x40, 0x00, 0x00, 0x00, 0x00, 0x95};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(bus_log[10 + i].mosi, cmd0[i]) << i;
        EXPECT_TRUE(bus_log[10 + i].selected);
    }
    // Every other command ends in FF: find CMD16 (0x50) and its argument 512.
    bool seen = false;
    for (size_t i = 0; i + 5 < bus_log.size(); ++i) {
        if (bus_log[i].mosi == 0x50 && bus_log[i - 1].mosi == 0xFF) {
            // The index byte is 0x40 | 16, and the argument goes out high byte first: 512 is 00 00
            // 02 00.
            const uint8_t want[] = {0x50, 0x00, 0x00, 0x02, 0x00, 0xFF};
            for (int k = 0; k < 6; ++k)
                EXPECT_EQ(bus_log[i + k].mosi, want[k]);
            seen = true;
            break;
        }
    }
    EXPECT_TRUE(seen);
}

// The faults count frames: cmd0_idle_after is the number of the first CMD0 answered as idle,
// cmd1_busy_for how many CMD1 frames are answered busy before the card is ready. The three frame
// counts show how far init got.
struct RetryCase {
    const char* name;
    uint64_t cmd0_idle_after;
    uint64_t cmd1_busy_for;
    uint8_t result;
    uint64_t cmd0_frames;
    uint64_t cmd1_frames;
    uint64_t cmd16_frames;
};

class SdRawRetry : public SdRawTest, public ::testing::WithParamInterface<RetryCase> {};

// The faults are armed before init because SetUp only opens the image and sends no command itself.
TEST_P(SdRawRetry, InitRetryLimits)
{
    const RetryCase& c = GetParam();
    card_.arm(sim::SdCard::Fault::cmd0_idle_after, c.cmd0_idle_after);
    card_.arm(sim::SdCard::Fault::cmd1_busy, c.cmd1_busy_for);
    EXPECT_EQ(sd_raw_init(), c.result);
    EXPECT_EQ(cmds(0), c.cmd0_frames);
    EXPECT_EQ(cmds(1), c.cmd1_frames);
    EXPECT_EQ(cmds(16), c.cmd16_frames);
}

// The pairs sit on both sides of each limit. With 32767 busy answers the 32768th CMD1 succeeds and
// CMD16 follows; with 32768 the last permitted CMD1 is still busy, so init returns 0 and sends no
// CMD16. CMD0 is likewise tried 512 times, and without an idle answer CMD1 is not reached.
INSTANTIATE_TEST_SUITE_P(Limits, SdRawRetry,
                         ::testing::Values(RetryCase{"idle_on_512th_cmd0", 512, 0, 1, 512, 1, 1},
                                           RetryCase{"never_idle", UINT64_MAX, 0, 0, 512, 0, 0},
                                           RetryCase{"ready_on_last_cmd1", 1, 32767, 1, 1, 32768, 1},
                                           RetryCase{"never_ready", 1, 32768, 0, 1, 32768, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdRawTest, NoCardSendsNothing)
{
    // Without an image the model acts as an empty slot; init has to notice that before the first
    // command.
    card_.close_image();
    EXPECT_EQ(sd_raw_init(), 0);
    EXPECT_EQ(cmds(0), 0u);
    EXPECT_EQ(sd_raw_available(), 0);
}

// One cache operation and the traffic it must cause.
struct CacheCase {
    const char* name;
    int32_t cached;     // block address cached before (-1: none)
    bool cached_dirty;  // make the cached block dirty first
    bool write;         // write (else read)
    uint32_t offset;
    uint16_t length;
    uint64_t reads;   // CMD17 frames
    uint64_t writes;  // CMD24 frames
    // Byte address of the block held afterwards, not its number: 512 stands for block 1.
    uint32_t cached_after;
    // The expected raw_block_written: 1 clean, 0 still waiting to be written.
    uint8_t clean_after;
};

class SdRawCache : public SdRawTest, public ::testing::WithParamInterface<CacheCase> {};

// Puts the cache into the state the case asks for, clears the counters, runs one read or write,
// and checks traffic and cache state before syncing. The sync must come after those checks, as it
// may send a CMD24 of its own and leaves the cache clean.
TEST_P(SdRawCache, TrafficAndData)
{
    const CacheCase& c = GetParam();
    ASSERT_EQ(sd_raw_init(), 1);
    uint8_t scratch[4];
    // Reading one byte is enough to bring a block into the cache. Init has already loaded block 0,
    // so only the no-block case has to empty the cache by hand.
    if (c.cached >= 0)
        ASSERT_EQ(read_at(static_cast<uint32_t>(c.cached), scratch, 1), 1);
    else
        raw_block_number = sd_raw_no_block;
    const uint8_t mark = 0xA5;
    if (c.cached_dirty) {
        // Byte 3 of the cached block lies outside the range of each case's own operation, so the
        // mark must still be found on the card at the end, whichever way the block was written
        // back.
        ASSERT_EQ(write_at(static_cast<uint32_t>(c.cached) + 3, &mark, 1), 1);
    }
    // Init and the preparation above caused traffic too; from here on only the operation counts.
    card_.reset_stats();
    log_bus = true;

    std::vector<uint8_t> data(c.length);
    for (uint16_t i = 0; i < c.length; ++i)
        data[i] = static_cast<uint8_t>(0x30 + i);
    std::vector<uint8_t> got(c.length, 0);
    if (c.write)
        ASSERT_EQ(write_at(c.offset, data.data(), c.length), 1);
    else
        ASSERT_EQ(read_at(c.offset, got.data(), c.length), 1);

    EXPECT_EQ(cmds(17), c.reads);
    EXPECT_EQ(cmds(24), c.writes);
    EXPECT_EQ(cached_address(), c.cached_after);
    EXPECT_EQ(raw_block_written, c.clean_after);
    // No block traffic has to mean a silent bus: not even idle clocks may be sent on a cache hit
    // or a zero length.
    if (c.reads == 0 && c.writes == 0) {
        EXPECT_EQ(card_.stats().spi_bytes, 0u);
    }
    // A dirty block is written back before the new one is read.
    if (c.cached_dirty && c.reads > 0) {
        const auto f = frames();
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(f[0], 24);
        EXPECT_EQ(f[1], 17);
    }

    // The last partly written block is still only in the cache; in write_600_at_100 that is the
    // 188 bytes from 512 on. The image can be compared only after this.
    ASSERT_EQ(sd_raw_sync(), 1);
    if (c.write) {
        EXPECT_EQ(image_bytes(c.offset, c.length), data);
        // Bytes around the write are kept.
        if (c.offset > 0) {
            EXPECT_EQ(image_bytes(c.offset - 1, 1)[0], pattern(c.offset - 1));
        }
        EXPECT_EQ(image_bytes(c.offset + c.length, 1)[0], pattern(c.offset + c.length));
    } else {
        for (uint16_t i = 0; i < c.length; ++i)
            EXPECT_EQ(got[i], pattern(c.offset + i)) << i;
    }
    if (c.cached_dirty) {
        EXPECT_EQ(image_bytes(static_cast<uint32_t>(c.cached) + 3, 1)[0], mark);
    }
}

// Split transfers explain the counts. Writing 1000 bytes at 100 makes pieces of 412, 512 and 76
// bytes: block 0 is read and changed in the cache, block 1 goes straight to the card, then block 0
// is written back and block 2 read. That is two reads and two writes, with block 2 (address 1024)
// left dirty. The read at 510 takes two bytes from each of two blocks, so it costs one CMD17 if
// block 0 is cached and two if block 1 is, since block 0 displaces it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdRawCache,
    ::testing::Values(CacheCase{"split_read_block0_cached", 0, false, false, 510, 4, 1, 0, 512, 1},
                      CacheCase{"split_read_block512_cached", 512, false, false, 510, 4, 2, 0, 512, 1},
                      CacheCase{"hit_touches_nothing", 512, false, false, 600, 100, 0, 0, 512, 1},
                      CacheCase{"miss_writes_dirty_block_back_first", 4096, true, false, 8192, 16, 1, 1, 8192, 1},
                      CacheCase{"whole_block_goes_straight_to_the_card", 8192, false, true, 1024, 512, 0, 1, 8192, 1},
                      CacheCase{"write_600_at_100", 8192, false, true, 100, 600, 2, 1, 512, 0},
                      CacheCase{"write_1000_at_100", 8192, false, true, 100, 1000, 2, 2, 1024, 0},
                      CacheCase{"write_into_dirty_cached_block", 8192, true, true, 8200, 20, 0, 0, 8192, 0},
                      CacheCase{"write_miss_writes_dirty_back", 8192, true, true, 100, 10, 1, 1, 0, 0},
                      CacheCase{"zero_length_read", 512, true, false, 100, 0, 0, 0, 512, 0},
                      CacheCase{"zero_length_write", 512, false, true, 100, 0, 0, 0, 512, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdRawTest, SyncWritesExactlyOneBlockOnlyWhenDirty)
{
    ASSERT_EQ(sd_raw_init(), 1);
    card_.reset_stats();
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(card_.stats().spi_bytes, 0u);
    const uint8_t b = 1;
    // Block 0 is in the cache since init, so this write sends nothing; the CMD24 counted below
    // comes from the sync alone.
    ASSERT_EQ(write_at(7, &b, 1), 1);
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(card_.stats().blocks_written, 1u);
    EXPECT_EQ(cmds(24), 1u);
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(cmds(24), 1u);
}

// A whole block of the caller's goes straight to the card, and the cache
// keeps the block it holds, dirty or clean; a whole block over the cached
// one replaces it there too.
TEST_F(SdRawTest, WholeBlockGoesStraightToTheCardAndTheCacheKeepsItsBlock)
{
    ASSERT_EQ(sd_raw_init(), 1);
    const uint8_t b = 0xA5;
    // This byte is the witness: it must survive the write of block 9 in the cache and reach the
    // card only with the sync.
    ASSERT_EQ(write_at(3 * 512 + 7, &b, 1), 1);  // block 3 dirty in the cache
    card_.reset_stats();
    std::vector<uint8_t> whole(512, 0x3C);
    ASSERT_EQ(write_at(9 * 512, whole.data(), 512), 1);
    EXPECT_EQ(card_.stats().blocks_written, 1u) << "the block, nothing else";
    EXPECT_EQ(card_.stats().blocks_read, 0u);
    EXPECT_EQ(image_bytes(9 * 512, 512), whole);
    EXPECT_EQ(cached_address(), 3u * 512);
    EXPECT_EQ(raw_block_written, 0) << "the dirty block waits as before";
    ASSERT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(image_bytes(3 * 512 + 7, 1)[0], 0xA5);

    uint8_t one = 0;
    card_.reset_stats();
    ASSERT_EQ(read_at(3 * 512, &one, 1), 1);
    EXPECT_EQ(card_.stats().blocks_read, 0u) << "the cache still holds block 3";
    whole.assign(512, 0x77);
    ASSERT_EQ(write_at(3 * 512 + 1, &b, 1), 1);  // dirty again, then replaced whole
    // The new contents cover the whole cached block, so the older dirty byte is obsolete. The
    // cache must take the new data and become clean, or a later sync would put 0xA5 back over it.
    ASSERT_EQ(write_at(3 * 512, whole.data(), 512), 1);
    EXPECT_EQ(raw_block_written, 1);
    ASSERT_EQ(read_at(3 * 512 + 1, &one, 1), 1);
    EXPECT_EQ(one, 0x77);
    // Compared without a sync before it: the write itself has to have reached the card.
    EXPECT_EQ(image_bytes(3 * 512, 512), whole);
}

struct IntervalCase {
    const char* name;
    uint16_t interval;
    uint16_t length;
    int stop_after;  // the callback returns 0 on this call (0: never)
    bool null_buffer;
    uint8_t result;
    // The byte offsets on the card at which the callback must see its pieces, in order.
    std::vector<uint32_t> offsets;
};

class SdRawInterval : public SdRawTest, public ::testing::WithParamInterface<IntervalCase> {};

std::vector<uint32_t> seen_offsets;
// Shared with the callback, which is a plain function and has no access to the fixture; each case
// sets both variables before it reads.
int stop_call = 0;
// Records where each piece starts and checks its first byte. The offset is stored before the size
// is compared, so the size is the number of the current call, counted from 1; a stop_call of 0
// therefore never matches.
uint8_t record_piece(uint8_t* buffer, card_place place, void*)
{
    // The driver must hand over a normalised place: the read starts at block 0, byte 1000, which
    // has to arrive as block 1, byte 488.
    EXPECT_LT(place.at, 512u);
    const uint64_t offset = byte_offset(place);
    seen_offsets.push_back(static_cast<uint32_t>(offset));
    // The fixture's pattern() is protected and out of reach here, so its formula is repeated; the
    // two must be changed together.
    EXPECT_EQ(buffer[0], static_cast<uint8_t>((offset * 7) ^ (offset >> 9)));
    return static_cast<int>(seen_offsets.size()) == stop_call ? 0 : 1;
}

TEST_P(SdRawInterval, Pieces)
{
    const IntervalCase& c = GetParam();
    ASSERT_EQ(sd_raw_init(), 1);
    seen_offsets.clear();
    stop_call = c.stop_after;
    uint8_t buffer[64];
    EXPECT_EQ(
        sd_raw_read_interval(0, 1000, c.null_buffer ? nullptr : buffer, c.interval, c.length, record_piece, nullptr),
        c.result);
    EXPECT_EQ(seen_offsets, c.offsets);
}

// 100 bytes hold three pieces of 32, and the remaining 4 are not delivered. The first piece, 1000
// to 1031, also crosses the block boundary at 1024. A stop by the callback still counts as
// success, while a length below one interval, a zero interval or a null buffer gives 0 without a
// single call.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdRawInterval,
    ::testing::Values(IntervalCase{"three_pieces_remainder_unread", 32, 100, 0, false, 1, {1000, 1032, 1064}},
                      IntervalCase{"length_below_interval", 32, 31, 0, false, 0, {}},
                      IntervalCase{"callback_stops_first", 32, 100, 1, false, 1, {1000}},
                      IntervalCase{"zero_interval", 0, 100, 0, false, 0, {}},
                      IntervalCase{"null_buffer", 32, 100, 0, true, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The size is chosen to fit the CSD's fields exactly: (3839 + 1) * 2^(7 + 2) blocks of 2^9 bytes
// is 3840 * 512 * 512 = 1006632960.
TEST_F(SdRawTest, InfoDecodesCidAndCapacity)
{
    // C_SIZE 3839, C_SIZE_MULT 7, READ_BL_LEN 9.
    ASSERT_EQ(truncate(path_.c_str(), 1006632960), 0);
    std::string error;
    // Opened again after the file has grown, so that the model describes a card of the new size.
    ASSERT_TRUE(card_.open_image(path_, &error)) << error;
    ASSERT_EQ(sd_raw_init(), 1);
    sd_raw_info info;
    // Filled with a value none of the expected fields has, so a field the driver leaves unset, or
    // a string it does not terminate, shows up.
    memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(info.capacity, 1006632960u);
    EXPECT_EQ(info.manufacturer, 0x1D);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.oem), "WX");
    EXPECT_STREQ(reinterpret_cast<const char*>(info.product), "WAYSD");
    EXPECT_EQ(info.revision, 0x10);
    EXPECT_EQ(info.serial, 0x12345678u);
    EXPECT_EQ(info.manufacturing_year, 26);
    EXPECT_EQ(info.manufacturing_month, 3);
    EXPECT_EQ(info.flag_copy, 1);
    EXPECT_EQ(info.flag_write_protect, 0);
    EXPECT_EQ(info.flag_write_protect_temp, 0);
    EXPECT_EQ(sd_raw_get_info(nullptr), 0);
}

TEST_F(SdRawTest, CapacityOfSmallImage)
{
    ASSERT_EQ(sd_raw_init(), 1);
    sd_raw_info info;
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(info.capacity, kImageBytes);
}

// Byte 4096 is in block 8, a miss. When its data never arrives, the cache must still name block 0
// and count as clean, not claim the block that failed to load.
TEST_F(SdRawTest, MissingDataTokenEndsTheReadAndKeepsTheCache)
{
    ASSERT_EQ(sd_raw_init(), 1);
    card_.arm(sim::SdCard::Fault::token_withheld, 0, 17);
    uint8_t b;
    EXPECT_EQ(read_at(4096, &b, 1), 0);
    EXPECT_EQ(cached_address(), 0u);
    EXPECT_EQ(raw_block_written, 1);
}

TEST_F(SdRawTest, RefusedWriteBackKeepsTheBlockDirtyUntilALaterSync)
{
    ASSERT_EQ(sd_raw_init(), 1);
    const uint8_t b = 0x42;
    ASSERT_EQ(write_at(20, &b, 1), 1);
    // Only one CMD24 is refused. The read of block 8 needs the cache and so has to write block 0
    // back first; as that fails, the read fails too and block 0 must stay, or the byte at 20 would
    // be lost. The later sync finds the fault used up and succeeds.
    card_.arm(sim::SdCard::Fault::command_reject, 1, 24);
    uint8_t r;
    EXPECT_EQ(read_at(4096, &r, 1), 0);
    EXPECT_EQ(cached_address(), 0u);
    EXPECT_EQ(raw_block_written, 0);
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(image_bytes(20, 1)[0], 0x42);
}

TEST_F(SdRawTest, CardThatStopsAnsweringFailsTheWrite)
{
    ASSERT_EQ(sd_raw_init(), 1);
    const uint8_t b = 0x42;
    ASSERT_EQ(write_at(20, &b, 1), 1);
    // The limit is counted from the bytes already sent. 100 more get past the command frame but
    // end well inside the 512 data bytes, so the card never has a complete block: the image keeps
    // its old byte and the cache stays dirty.
    card_.arm(sim::SdCard::Fault::silent_after, card_.stats().spi_bytes + 100);  // in the middle of the data
    EXPECT_EQ(sd_raw_sync(), 0);
    EXPECT_EQ(raw_block_written, 0);
    EXPECT_EQ(image_bytes(20, 1)[0], pattern(20));
}

TEST_F(SdRawTest, FormatRefusesWrongConfirmation)
{
    card_.reset_stats();
    // The refusal has to come before any contact with the card, hence no bus byte at all.
    EXPECT_EQ(format_card(static_cast<char>(format_card_confirmation + 1)), 0);
    EXPECT_EQ(card_.stats().spi_bytes, 0u);
}

TEST_F(SdRawTest, FormatWritesTheFixedLayout)
{
    // The file grows from 1 MiB to 600 MiB. Its first 2048 blocks keep the pattern, which is what
    // lets the checks below tell a cleared block from an untouched one.
    ASSERT_EQ(truncate(path_.c_str(), 600u << 20), 0);
    std::string error;
    ASSERT_TRUE(card_.open_image(path_, &error)) << error;
    ASSERT_EQ(format_card(format_card_confirmation), format_card_done);

    partition_struct* p = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, 6);
    EXPECT_EQ(p->offset, 1024u);
    // 1024 + 1002496 is 1003520 blocks, or 490 MiB, so the layout ends inside the 600 MiB image.
    EXPECT_EQ(p->length, 1002496u);
    fat16_fs_struct* vol = fat16_open(p);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->header.cluster_size, 8192);
    EXPECT_EQ(vol->header.root_dir_block, 1536u);
    // The root directory takes the 32 blocks from 1536 to 1567, room for 512 entries of 32 bytes.
    EXPECT_EQ(byte_offset(vol->header.cluster_zero), 1568u * 512);
    // From block 1568 to the partition's end at 1003520 there are 1001952 blocks; at 16 blocks a
    // cluster that makes 62622 clusters.
    EXPECT_EQ(fat16_get_fs_size(vol), 62622u * 8192);
    // Root directory and the first data sectors are zero; the FATs are kept.
    EXPECT_EQ(image_bytes(1536 * 512, 512), std::vector<uint8_t>(512, 0));
    // Block 1780 is the last one cleared and 1781 the first left alone. The pattern starts them
    // with 244 and 245, so neither check can pass by chance.
    EXPECT_EQ(image_bytes(1780 * 512, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(image_bytes(1781 * 512, 1)[0], pattern(1781 * 512));
    EXPECT_EQ(image_bytes(1046 * 512, 1)[0], pattern(1046 * 512));
    // The volume was opened on the partition, so it is closed first.
    fat16_close(vol);
    partition_close(p);
}

// ---- every card generation ------------------------------------------------

// The command argument of the first frame of `command` after bus byte `from`.
uint32_t frame_argument(int command, size_t from = 0)
{
    for (size_t i = from + 1; i + 4 < bus_log.size(); ++i) {
        if (bus_log[i].selected && bus_log[i].mosi == (0x40 | command) && bus_log[i - 1].mosi == 0xFF)
            return static_cast<uint32_t>(bus_log[i + 1].mosi) << 24 | bus_log[i + 2].mosi << 16 |
                   bus_log[i + 3].mosi << 8 | bus_log[i + 4].mosi;
    }
    ADD_FAILURE() << "no frame of CMD" << command;
    return 0;
}

struct KindCase {
    const char* name;
    sim::SdCard::Kind kind;
    int fault;  // a sim::SdCard::Fault, or -1
    uint8_t result;
    bool version2;  // initialised with ACMD41 and CMD58 instead of CMD1
    bool by_block;  // reads and writes carry block numbers
};

class SdRawKinds : public SdRawTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SdRawKinds, InitialisationAndAddressing)
{
    const KindCase& c = GetParam();
    std::string error;
    ASSERT_TRUE(card_.set_kind(c.kind, &error)) << error;
    if (c.fault >= 0)
        card_.arm(static_cast<sim::SdCard::Fault>(c.fault), 1);
    log_bus = true;
    EXPECT_EQ(sd_raw_init(), c.result);

    // CMD8 right behind CMD0, with its check pattern and CRC.
    const std::vector<int> f = frames();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 8);
    size_t at = 0;
    // CMD8 starts with 0x40 | 8. The frame list above has already shown that it was sent, so the
    // search finds it.
    while (!(bus_log[at].mosi == 0x48 && bus_log[at - 1].mosi == 0xFF))
        ++at;
    const uint8_t cmd8[] = {0x48, 0x00, 0x00, 0x01, 0xAA, 0x87};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(bus_log[at + k].mosi, cmd8[k]) << k;
    if (!c.version2) {
        // The older cards go on exactly as before CMD8 was sent: CMD1 until
        // ready, CMD16, the read of block 0, and nothing else.
        std::vector<int> rest(f.begin() + 2, f.end());
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.front(), 1);
        EXPECT_EQ(cmds(55) + cmds(41) + cmds(58), 0u);
        // Behind CMD0 and CMD8 the list holds the CMD1 frames, one CMD16 and one CMD17, so all but
        // two of the rest must be CMD1. A repeated CMD0 makes the expected count 0, which fails
        // because the list starts with a CMD1.
        EXPECT_EQ(cmds(1), cmds(0) == 1 ? rest.size() - 2 : 0u);
    } else {
        EXPECT_EQ(cmds(1), 0u);
        // ACMD41 is an application command: each CMD41 needs a CMD55 before it, so the counts must
        // agree.
        EXPECT_EQ(cmds(55), cmds(41));
        if (c.result == 1) {
            EXPECT_EQ(frame_argument(41), 0x40000000u);  // HCS
            EXPECT_EQ(cmds(58), 1u);
        }
    }
    // The cases with a fault end here; a card that failed init cannot be read or written.
    if (c.result == 0)
        return;

    // The block at byte 5 * 512: its number or its byte address.
    bus_log.clear();
    uint8_t got[4];
    ASSERT_EQ(read_at(5 * 512 + 3, got, 4), 1);
    EXPECT_EQ(got[0], pattern(5 * 512 + 3));
    // For the same byte 2563, a card addressed by block gets 5 and one addressed by byte gets
    // 2560.
    EXPECT_EQ(frame_argument(17), c.by_block ? 5u : 5u * 512);
    const uint8_t mark[] = {1, 2, 3};
    ASSERT_EQ(write_at(7 * 512 + 100, mark, 3), 1);
    // The write above had to load block 7 and was kept in the cache. Clearing the log now leaves
    // the sync's CMD24 as the frame to find.
    bus_log.clear();
    ASSERT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(frame_argument(24), c.by_block ? 7u : 7u * 512);
    EXPECT_EQ(image_bytes(7 * 512 + 100, 3), std::vector<uint8_t>(mark, mark + 3));
    EXPECT_EQ(image_bytes(7 * 512 + 99, 1)[0], pattern(7 * 512 + 99));
}

using Kind = sim::SdCard::Kind;
using Fault = sim::SdCard::Fault;
// mmc and sd1 take the CMD1 path, sd2 and sdhc the ACMD41 path, and of these only sdhc is
// addressed by block. A wrong CMD8 echo must fail init outright, not fall back to CMD1: version2
// is set in those cases, so no CMD1 may appear.
INSTANTIATE_TEST_SUITE_P(
    Cards, SdRawKinds,
    ::testing::Values(KindCase{"mmc", Kind::mmc, -1, 1, false, false}, KindCase{"sd1", Kind::sd1, -1, 1, false, false},
                      KindCase{"sd2", Kind::sd2, -1, 1, true, false}, KindCase{"sdhc", Kind::sdhc, -1, 1, true, true},
                      KindCase{"sdhc_wrong_echo", Kind::sdhc, static_cast<int>(Fault::cmd8_bad_echo), 0, true, true},
                      KindCase{"sd2_wrong_echo", Kind::sd2, static_cast<int>(Fault::cmd8_bad_echo), 0, true, false},
                      KindCase{"sdhc_never_ready", Kind::sdhc, static_cast<int>(Fault::acmd41_never_ready), 0, true,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

// ACMD41 gives up after about a second of the init clock.
TEST_F(SdRawTest, AcmdFortyOneGivesUpAfterASecond)
{
    std::string error;
    ASSERT_TRUE(card_.set_kind(sim::SdCard::Kind::sdhc, &error)) << error;
    card_.arm(sim::SdCard::Fault::acmd41_never_ready, 1);
    EXPECT_EQ(sd_raw_init(), 0);
    // One second at 393216 Hz is 49152 bytes, and 2731 attempts of about 18 bytes each (49158)
    // just cover it. The limit is a count, so changing the clock or the bytes per attempt changes
    // the time it stands for.
    EXPECT_EQ(cmds(41), 2731u);
    EXPECT_EQ(cmds(16), 0u);
    // At 393216 Hz: at least one second on the bus, and not much more.
    const double seconds = static_cast<double>(card_.stats().spi_bytes) * 8 / 393216;
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 2.0);
}

// A high-capacity card beyond 4 GiB: its size from CSD version 2 and a block
// far behind the first 4 GiB, reached by its number.
TEST_F(SdRawTest, WholeHighCapacityCard)
{
    // The image is closed while its size and the card kind change, then opened again with both in
    // place.
    card_.close_image();
    constexpr uint64_t size = 8ull << 30;
    ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(size)), 0);
    std::string error;
    ASSERT_TRUE(card_.set_kind(sim::SdCard::Kind::sdhc, &error)) << error;
    ASSERT_TRUE(card_.open_image(path_, &error)) << error;
    ASSERT_EQ(sd_raw_init(), 1);
    sd_raw_info info;
    ASSERT_EQ(sd_raw_get_info(&info), 1);
    EXPECT_EQ(info.capacity_blocks, size / 512);
    // 8 GiB does not fit the 32-bit byte count, which has to stop at its maximum instead of
    // wrapping to 0; capacity_blocks carries the true size, 16777216.
    EXPECT_EQ(info.capacity, 0xFFFFFFFFu);

    // Byte 488 of block 10485761. Cut to 32 bits the address would be 1 GiB + 1000, which lies in
    // the file's unwritten part and so reads as 0 unless the write went astray.
    const uint64_t far = (5ull << 30) + 1000;
    const uint8_t data[] = {9, 8, 7, 6, 5};
    ASSERT_EQ(write_at(far, data, 5), 1);
    ASSERT_EQ(sd_raw_sync(), 1);
    // image_bytes() takes a 32-bit offset and cannot reach this far, so the file is read directly.
    const int fdes = open(path_.c_str(), O_RDONLY);
    uint8_t back[5] = {};
    EXPECT_EQ(pread(fdes, back, 5, static_cast<off_t>(far)), 5);
    close(fdes);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));
    // Nothing landed at the address modulo 4 GiB.
    EXPECT_EQ(image_bytes(static_cast<uint32_t>(far & 0xFFFFFFFF), 1)[0], 0);
    uint8_t again[5];
    // Reading block 0 pushes the far block out of the cache, so the next read has to fetch it from
    // the card by its number.
    ASSERT_EQ(read_at(0, again, 1), 1);
    ASSERT_EQ(read_at(far, again, 5), 1);
    EXPECT_EQ(std::vector<uint8_t>(again, again + 5), std::vector<uint8_t>(data, data + 5));
}

// A byte-addressed card cannot be given an address beyond 4 GiB: refused,
// not wrapped round onto the start of the card.
TEST_F(SdRawTest, ByteAddressedCardRefusesOffsetsBeyondItsReach)
{
    ASSERT_EQ(sd_raw_init(), 1);
    uint8_t b[1];
    // 2^32 is block 8388608, and its byte address needs 33 bits. Cut to 32 it would be 0, and the
    // read would quietly return the start of the card.
    EXPECT_EQ(read_at(1ull << 32, b, 1), 0);
    EXPECT_EQ(write_at((1ull << 32) + 5, b, 1), 0);  // its block cannot be read first
    const std::vector<uint8_t> zeros(512, 0);
    EXPECT_EQ(write_at(1ull << 32, zeros.data(), 512), 0);  // a whole block: straight, so refused at once
    // The refused writes must leave nothing dirty behind, so this sync has nothing to send. Byte 5
    // is where the second address would have landed if wrapped.
    EXPECT_EQ(sd_raw_sync(), 1);
    EXPECT_EQ(cmds(24), 0u);
    EXPECT_EQ(image_bytes(5, 1)[0], pattern(5));
}

}  // namespace
