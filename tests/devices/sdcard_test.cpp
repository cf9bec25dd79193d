// The SD card model on its own, driven byte by byte over the bus as a host
// does: each card kind against the initialisation commands (CMD0, CMD1,
// CMD8, CMD55 + ACMD41, CMD58), block addressing, the CSD's capacity and
// sparse images of a large card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/options.h"
#include "sim/sdcard.h"

namespace {

using Kind = sim::SdCard::Kind;

std::string temp_image(const std::string& name)
{
    return ::testing::TempDir() + "wayfarix_sdcard_" + name + "_" + std::to_string(::getpid()) + ".img";
}

// A sparse image of `bytes` whose block n starts with the 8 bytes of n.
bool make_image(const std::string& path, uint64_t bytes, const std::vector<uint64_t>& marked_blocks)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    for (uint64_t n : marked_blocks) {
        uint8_t mark[8];
        for (int i = 0; i < 8; ++i)
            mark[i] = static_cast<uint8_t>(n >> (8 * i));
        ok = ok && pwrite(fd, mark, sizeof mark, static_cast<off_t>(n * 512)) == 8;
    }
    ::close(fd);
    return ok;
}

// The card as the simulator's command line sets it up: the image at `path`
// with `--card-fault fault`.
void card_from_command_line(const std::string& path, const std::string& fault, sim::SdCard& card)
{
    std::vector<std::string> args = {"wayfarix-sim", "--card", path, "--console", "none", "--card-fault", fault};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    sim::Options o;
    std::string err;
    ASSERT_TRUE(sim::parse_options(static_cast<int>(argv.size()), argv.data(), &o, &err)) << err;
    sim::GpsReceiver gps;
    sim::RadioModule radio;
    sim::Inputs inputs;
    ASSERT_TRUE(sim::configure_devices(o, card, gps, radio, inputs, &err)) << err;
}

// A host on the card's bus: command frames, their responses, data blocks.
struct Host {
    sim::SdCard& card;

    uint8_t byte(uint8_t mosi = 0xFF) { return card.exchange(mosi, true); }

    // Sends a frame (with its true CRC unless one is given) and returns R1
    // (0xFF when none came), with `extra` bytes after it in *tail.
    uint8_t command(int cmd, uint32_t arg, size_t extra = 0, std::vector<uint8_t>* tail = nullptr, int crc = -1)
    {
        uint8_t frame[6] = {static_cast<uint8_t>(0x40 | cmd), static_cast<uint8_t>(arg >> 24),
                            static_cast<uint8_t>(arg >> 16),  static_cast<uint8_t>(arg >> 8),
                            static_cast<uint8_t>(arg),        0};
        frame[5] = crc >= 0 ? static_cast<uint8_t>(crc) : static_cast<uint8_t>((sim::crc7(frame, 5) << 1) | 1);
        byte();
        for (uint8_t b : frame)
            byte(b);
        uint8_t r1 = 0xFF;
        for (int i = 0; i < 10 && r1 == 0xFF; ++i)
            r1 = byte();
        if (tail) {
            tail->clear();
            for (size_t i = 0; i < extra; ++i)
                tail->push_back(byte());
        }
        return r1;
    }
    uint8_t acmd(int cmd, uint32_t arg)
    {
        const uint8_t r55 = command(55, 0);
        if (r55 & 0x04)
            return r55;
        return command(cmd, arg);
    }
    // The data block after a read command's R1 0x00 (empty without a token).
    std::vector<uint8_t> data(size_t n)
    {
        for (int i = 0; i < 100; ++i) {
            if (byte() == 0xFE) {
                std::vector<uint8_t> out(n);
                for (auto& b : out)
                    b = byte();
                byte();
                byte();
                return out;
            }
        }
        return {};
    }
    // The first eight bytes of block `n` as it was marked (all bits kept).
    static uint64_t mark_of(const std::vector<uint8_t>& block)
    {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | block[static_cast<size_t>(i)];
        return v;
    }
    void release()
    {
        card.exchange(0xFF, false);
        card.exchange(0xFF, false);
    }
    // CMD0 in its true frame (the card checks its CRC before SPI mode).
    uint8_t go_idle() { return command(0, 0); }
    // The initialisation each kind is made for; the last R1.
    uint8_t init(Kind kind)
    {
        go_idle();
        uint8_t r = 0x01;
        if (kind == Kind::mmc) {
            for (int i = 0; i < 10 && (r & 0x01); ++i)
                r = command(1, 0);
            return r;
        }
        if (kind == Kind::sd2 || kind == Kind::sdhc)
            command(8, 0x1AA, 4, &scratch);
        for (int i = 0; i < 10 && (r & 0x01); ++i)
            r = acmd(41, 0x40000000);
        return r;
    }
    std::vector<uint8_t> scratch;
};

class SdCardKinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : name)
            ch = ch == '/' ? '_' : ch;
        path_ = temp_image(name);
    }
    void TearDown() override
    {
        card_.close_image();
        unlink(path_.c_str());
    }
    void open(Kind kind, uint64_t bytes = 64 << 20, const std::vector<uint64_t>& marks = {})
    {
        ASSERT_TRUE(make_image(path_, bytes, marks));
        std::string error;
        ASSERT_TRUE(card_.set_kind(kind, &error)) << error;
        ASSERT_TRUE(card_.open_image(path_, &error)) << error;
    }
    sim::SdCard card_;
    Host host_{card_, {}};
    std::string path_;
};

// The card and these tests share one CRC7; the frames every SPI host sends
// with their well-known last bytes keep it honest.
TEST(SdCardCrc7, KnownFrames)
{
    struct Frame {
        uint8_t bytes[5];
        uint8_t last;
    };
    const Frame frames[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x95},  // CMD0
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x87},  // CMD8, 2.7-3.6 V, check pattern AA
        {{0x77, 0x00, 0x00, 0x00, 0x00}, 0x65},  // CMD55
        {{0x69, 0x40, 0x00, 0x00, 0x00}, 0x77},  // ACMD41 with HCS
        {{0x7A, 0x00, 0x00, 0x00, 0x00}, 0xFD},  // CMD58
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(static_cast<int>(f.bytes[0] & 0x3F));
        EXPECT_EQ((sim::crc7(f.bytes, 5) << 1) | 1, f.last);
    }
}

// What each kind answers to CMD8 with the frame every host sends
// (48 00 00 01 AA 87), to the same frame with a wrong CRC, and to a
// supply voltage it does not take.
struct IfCondCase {
    Kind kind;
    uint8_t r1;
    std::vector<uint8_t> echo;  // the four bytes after R1 (empty: an illegal command, nothing follows)
    uint8_t r1_bad_crc;
    std::vector<uint8_t> echo_low_voltage;  // argument 0x2AA
};

TEST_F(SdCardKinds, Cmd8PerKind)
{
    const IfCondCase rows[] = {
        {Kind::mmc, 0x05, {}, 0x05, {}},
        {Kind::sd1, 0x05, {}, 0x05, {}},
        {Kind::sd2, 0x01, {0x00, 0x00, 0x01, 0xAA}, 0x09, {0x00, 0x00, 0x00, 0xAA}},
        {Kind::sdhc, 0x01, {0x00, 0x00, 0x01, 0xAA}, 0x09, {0x00, 0x00, 0x00, 0xAA}},
    };
    for (const IfCondCase& c : rows) {
        SCOPED_TRACE(sim::SdCard::kind_name(c.kind));
        card_.close_image();
        ASSERT_NO_FATAL_FAILURE(open(c.kind));
        ASSERT_EQ(host_.go_idle(), 0x01);
        std::vector<uint8_t> tail;
        // The frame as the firmware sends it, byte for byte.
        EXPECT_EQ(host_.command(8, 0x1AA, 4, &tail, 0x87), c.r1);
        if (c.echo.empty())
            EXPECT_EQ(tail, std::vector<uint8_t>(4, 0xFF));
        else
            EXPECT_EQ(tail, c.echo);
        EXPECT_EQ(host_.command(8, 0x1AA, 4, &tail, 0xFF), c.r1_bad_crc);
        EXPECT_EQ(tail, std::vector<uint8_t>(4, 0xFF)) << "no echo after a CRC error";
        host_.command(8, 0x2AA, 4, &tail);
        if (!c.echo_low_voltage.empty()) {
            EXPECT_EQ(tail, c.echo_low_voltage);
        }
    }
}

// The initialisation commands: which way each kind becomes ready, and what
// it answers where it does not. `r1s` are the R1 bytes of the steps in turn.
struct InitCase {
    const char* name;
    Kind kind;
    bool cmd8;        // CMD8 0x1AA first
    int command;      // 1: CMD1; 41: CMD55 + ACMD41
    uint32_t arg;     // of CMD1 or ACMD41
    int ready_after;  // R1 0x00 on that attempt; 0: busy (0x01) for all 50, -1: illegal command
    uint32_t ocr;     // CMD58 afterwards
};

class SdCardInit : public SdCardKinds, public ::testing::WithParamInterface<InitCase> {};

TEST_P(SdCardInit, BecomesReadyTheWayItsKindDoes)
{
    const InitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c.kind));
    ASSERT_EQ(host_.go_idle(), 0x01);
    std::vector<uint8_t> tail;
    if (c.cmd8)
        host_.command(8, 0x1AA, 4, &tail);
    // Before it is ready, CMD58 shows the voltages and no power-up bit.
    ASSERT_EQ(host_.command(58, 0, 4, &tail), 0x01);
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x00, 0xFF, 0x80, 0x00}));
    int ready_on = 0;
    for (int attempt = 1; attempt <= 50 && ready_on == 0; ++attempt) {
        const uint8_t r = c.command == 1 ? host_.command(1, c.arg) : host_.acmd(41, c.arg);
        if (r & 0x04) {
            ready_on = -1;
            EXPECT_EQ(r, 0x05) << "an illegal command leaves the card idle";
        } else if (r == 0x00) {
            ready_on = attempt;
        } else {
            EXPECT_EQ(r, 0x01);
        }
    }
    EXPECT_EQ(ready_on, c.ready_after);
    const uint8_t r58 = host_.command(58, 0, 4, &tail);
    EXPECT_EQ(r58, ready_on > 0 ? 0x00 : 0x01);
    const uint32_t ocr = static_cast<uint32_t>(tail[0]) << 24 | static_cast<uint32_t>(tail[1]) << 16 |
                         static_cast<uint32_t>(tail[2]) << 8 | tail[3];
    EXPECT_EQ(ocr, c.ocr);
    // Only a ready card reads blocks.
    EXPECT_EQ(host_.command(17, 0), ready_on > 0 ? 0x00 : 0x05);
}

constexpr uint32_t kHcs = 0x40000000;
constexpr uint32_t kOcrBusy = 0x00FF8000;
constexpr uint32_t kOcrReady = 0x80FF8000;
constexpr uint32_t kOcrReadyCcs = 0xC0FF8000;

INSTANTIATE_TEST_SUITE_P(
    Kinds, SdCardInit,
    ::testing::Values(InitCase{"mmc_cmd1", Kind::mmc, false, 1, 0, 3, kOcrReady},
                      InitCase{"mmc_acmd41", Kind::mmc, false, 41, 0, -1, kOcrBusy},
                      InitCase{"mmc_after_cmd8_cmd1", Kind::mmc, true, 1, 0, 3, kOcrReady},
                      InitCase{"sd1_cmd1", Kind::sd1, false, 1, 0, 3, kOcrReady},
                      InitCase{"sd1_acmd41", Kind::sd1, false, 41, 0, 3, kOcrReady},
                      InitCase{"sd1_acmd41_hcs", Kind::sd1, true, 41, kHcs, 3, kOcrReady},
                      InitCase{"sd2_cmd1", Kind::sd2, false, 1, 0, 3, kOcrReady},
                      InitCase{"sd2_acmd41_hcs", Kind::sd2, true, 41, kHcs, 3, kOcrReady},
                      InitCase{"sd2_acmd41_no_hcs", Kind::sd2, true, 41, 0, 3, kOcrReady},
                      InitCase{"sd2_acmd41_without_cmd8", Kind::sd2, false, 41, kHcs, 3, kOcrReady},
                      InitCase{"sdhc_acmd41_hcs", Kind::sdhc, true, 41, kHcs, 3, kOcrReadyCcs},
                      InitCase{"sdhc_acmd41_no_hcs", Kind::sdhc, true, 41, 0, 0, kOcrBusy},
                      InitCase{"sdhc_acmd41_without_cmd8", Kind::sdhc, false, 41, kHcs, 0, kOcrBusy},
                      InitCase{"sdhc_cmd1", Kind::sdhc, false, 1, 0, 0, kOcrBusy},
                      InitCase{"sdhc_cmd1_after_cmd8", Kind::sdhc, true, 1, kHcs, 0, kOcrBusy}),
    [](const auto& info) { return std::string(info.param.name); });

// CMD41 without CMD55 in front is no command at all; CMD55 on its own
// changes nothing.
TEST_F(SdCardKinds, Acmd41NeedsCmd55RightBeforeIt)
{
    open(Kind::sdhc);
    host_.go_idle();
    std::vector<uint8_t> tail;
    host_.command(8, 0x1AA, 4, &tail);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(host_.command(41, kHcs), 0x05);
    EXPECT_EQ(host_.command(55, 0), 0x01);
    EXPECT_EQ(host_.command(58, 0, 4, &tail), 0x01);
    EXPECT_EQ(host_.command(41, kHcs), 0x05) << "CMD58 came between CMD55 and CMD41";
    EXPECT_EQ(host_.init(Kind::sdhc), 0x00);
}

// Reads and writes: byte addresses on standard-capacity cards, block
// numbers on a high-capacity one; beyond the card, an address error.
struct AddressCase {
    Kind kind;
    uint64_t image_bytes;
};

TEST_F(SdCardKinds, BlockAddressing)
{
    const AddressCase rows[] = {
        {Kind::mmc, 64 << 20},  {Kind::sd1, 64 << 20},          {Kind::sd2, 64 << 20},
        {Kind::sdhc, 64 << 20}, {Kind::sd2, uint64_t{4} << 30}, {Kind::sdhc, uint64_t{32} << 30},
    };
    for (const AddressCase& c : rows) {
        SCOPED_TRACE(std::string(sim::SdCard::kind_name(c.kind)) + " " + std::to_string(c.image_bytes));
        card_.close_image();
        const uint64_t blocks = c.image_bytes / 512;
        open(c.kind, c.image_bytes, {1, 5, blocks - 1});
        ASSERT_EQ(host_.init(c.kind), 0x00);
        const bool by_block = c.kind == Kind::sdhc;
        auto arg_of = [&](uint64_t block) { return static_cast<uint32_t>(by_block ? block : block * 512); };
        for (uint64_t n : {uint64_t{1}, uint64_t{5}, blocks - 1}) {
            ASSERT_EQ(host_.command(17, arg_of(n)), 0x00) << n;
            const auto block = host_.data(512);
            ASSERT_EQ(block.size(), 512u);
            EXPECT_EQ(Host::mark_of(block), n);
        }
        // One block past the end, and (byte-addressed) an address inside a block.
        if (blocks * (by_block ? 1 : 512) <= UINT32_MAX) {
            EXPECT_EQ(host_.command(17, arg_of(blocks)), 0x20);
        }
        EXPECT_EQ(host_.command(24, arg_of(blocks - 1) + (by_block ? 1 : 0)), by_block ? 0x20 : 0x00);
        host_.release();
        if (!by_block) {
            EXPECT_EQ(host_.command(17, 512 + 4), 0x20);
            continue;
        }
        // A block written by number lands at 512 times that number.
        const uint64_t target = blocks / 2 + 3;
        ASSERT_EQ(host_.command(24, static_cast<uint32_t>(target)), 0x00);
        host_.byte(0xFE);
        for (int i = 0; i < 512; ++i)
            host_.byte(static_cast<uint8_t>(i < 8 ? (target >> (8 * i)) : 0x5A));
        host_.byte(0xFF);
        host_.byte(0xFF);
        EXPECT_EQ(host_.byte() & 0x1F, 0x05);
        int busy = 0;
        while (host_.byte() == 0x00)
            ++busy;
        EXPECT_GT(busy, 0);
        const int fd = ::open(path_.c_str(), O_RDONLY);
        uint8_t got[512];
        ASSERT_EQ(pread(fd, got, 512, static_cast<off_t>(target * 512)), 512);
        ::close(fd);
        EXPECT_EQ(got[0], static_cast<uint8_t>(target));
        EXPECT_EQ(got[511], 0x5A);
        // CMD16 with 512 is accepted and changes nothing: blocks stay 512 bytes.
        EXPECT_EQ(host_.command(16, 512), 0x00);
        ASSERT_EQ(host_.command(17, static_cast<uint32_t>(target)), 0x00);
        EXPECT_EQ(host_.data(512)[511], 0x5A);
    }
}

// The capacity the CSD gives: version 1's formula on standard-capacity
// cards, (C_SIZE + 1) x 512 KiB in version 2 on a high-capacity one.
TEST_F(SdCardKinds, CsdCapacity)
{
    const struct {
        Kind kind;
        uint64_t image_bytes;
        uint8_t structure;  // CSD byte 0
        uint64_t capacity;
    } rows[] = {
        {Kind::sd1, 64 << 20, 0x00, 64 << 20},
        {Kind::mmc, 64 << 20, 0x90, 64 << 20},
        {Kind::sd2, uint64_t{1} << 30, 0x00, uint64_t{1} << 30},
        {Kind::sd2, uint64_t{2} << 30, 0x00, uint64_t{2} << 30},
        {Kind::sdhc, uint64_t{4} << 30, 0x40, uint64_t{4} << 30},
        {Kind::sdhc, uint64_t{32} << 30, 0x40, uint64_t{32} << 30},
        {Kind::sdhc, (uint64_t{8} << 30) + (300 << 10), 0x40, uint64_t{8} << 30},  // whole 512 KiB units only
        {Kind::sdhc, uint64_t{64} << 30, 0x40, uint64_t{64} << 30},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(std::string(sim::SdCard::kind_name(c.kind)) + " " + std::to_string(c.image_bytes));
        card_.close_image();
        open(c.kind, c.image_bytes);
        ASSERT_EQ(host_.init(c.kind), 0x00);
        ASSERT_EQ(host_.command(9, 0), 0x00);
        const auto r = host_.data(16);
        ASSERT_EQ(r.size(), 16u);
        EXPECT_EQ(r[0], c.structure);
        EXPECT_EQ(r[15], static_cast<uint8_t>((sim::crc7(r.data(), 15) << 1) | 1));
        uint64_t capacity = 0;
        if ((r[0] >> 6) == 1) {
            const uint64_t c_size = (static_cast<uint64_t>(r[7] & 0x3F) << 16) | (r[8] << 8) | r[9];
            capacity = (c_size + 1) * (512 << 10);
        } else {
            const uint64_t c_size = ((r[6] & 0x03) << 10) | (r[7] << 2) | (r[8] >> 6);
            const unsigned mult = ((r[9] & 0x03) << 1) | (r[10] >> 7);
            capacity = (c_size + 1) << (mult + 2 + (r[5] & 0x0F));
        }
        EXPECT_EQ(capacity, c.capacity);
    }
}

// The kind an image gets without a choice, and the kinds a large image
// cannot be.
TEST_F(SdCardKinds, DefaultKindAndLimits)
{
    EXPECT_EQ(sim::SdCard::default_kind(64 << 20), Kind::sd1);
    EXPECT_EQ(sim::SdCard::default_kind(uint64_t{2} << 30), Kind::sd1);
    EXPECT_EQ(sim::SdCard::default_kind((uint64_t{2} << 30) + 512), Kind::sdhc);
    EXPECT_EQ(sim::SdCard::default_kind(uint64_t{32} << 30), Kind::sdhc);

    ASSERT_TRUE(make_image(path_, uint64_t{32} << 30, {}));
    sim::SdCard fresh;
    std::string error;
    ASSERT_TRUE(fresh.open_image(path_, &error)) << error;
    EXPECT_EQ(fresh.kind(), Kind::sdhc);
    EXPECT_FALSE(fresh.set_kind(Kind::sd2, &error));
    EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;
    sim::SdCard standard;
    ASSERT_TRUE(standard.set_kind(Kind::sd1, &error));
    EXPECT_FALSE(standard.open_image(path_, &error));
    EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;

    for (Kind k : {Kind::mmc, Kind::sd1, Kind::sd2, Kind::sdhc}) {
        Kind parsed;
        ASSERT_TRUE(sim::SdCard::parse_kind(sim::SdCard::kind_name(k), &parsed));
        EXPECT_EQ(parsed, k);
    }
    Kind parsed;
    EXPECT_FALSE(sim::SdCard::parse_kind("sdxc", &parsed));
}

// A 32 GB card written at both ends stays a sparse file of a few blocks.
TEST_F(SdCardKinds, LargeCardStaysSparse)
{
    const uint64_t bytes = uint64_t{32} << 30;
    open(Kind::sdhc, bytes, {0, bytes / 512 - 1});
    ASSERT_EQ(host_.init(Kind::sdhc), 0x00);
    ASSERT_EQ(host_.command(17, static_cast<uint32_t>(bytes / 512 - 1)), 0x00);
    EXPECT_EQ(Host::mark_of(host_.data(512)), bytes / 512 - 1);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), bytes);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
}

// The initialisation faults of the version-2 kinds.
TEST_F(SdCardKinds, Version2Faults)
{
    open(Kind::sdhc);
    card_.arm(sim::SdCard::Fault::cmd8_bad_echo, 0);
    card_.arm(sim::SdCard::Fault::acmd41_never_ready, 0);
    host_.go_idle();
    std::vector<uint8_t> tail;
    EXPECT_EQ(host_.command(8, 0x1AA, 4, &tail), 0x01);
    EXPECT_EQ(tail[2], 0x01);
    EXPECT_NE(tail[3], 0xAA);
    uint8_t r = 0x01;
    for (int i = 0; i < 100; ++i)
        r = host_.acmd(41, kHcs);
    EXPECT_EQ(r, 0x01);
    ASSERT_EQ(card_.strikes().size(), 2u);
    EXPECT_EQ(card_.strikes()[0].fault, sim::SdCard::Fault::cmd8_bad_echo);
    EXPECT_EQ(card_.strikes()[1].fault, sim::SdCard::Fault::acmd41_never_ready);
}

// The finer fault forms, given on the command line as they always were,
// against the card on the bus: what each does, and that none of them is
// reported as a strike or cuts the board's supply.
TEST(SdCardFaultForms, OlderSpellingsOnTheBus)
{
    const std::string path = temp_image("forms");
    ASSERT_TRUE(make_image(path, 1 << 20, {1, 2, 3}));
    struct Step {
        int cmd;
        uint32_t arg;
        uint8_t r1;  // 0xFF: no answer
        bool token;  // a read's data token follows
    };
    const struct {
        const char* fault;
        std::vector<Step> steps;  // after CMD0 (when the fault leaves it answering) and CMD1 until ready
        bool init = true;
    } rows[] = {
        {"cmd:17:2", {{17, 512, 0x00, true}, {17, 512, 0x04, false}, {17, 512, 0x00, true}}},
        {"cmd:24", {{24, 512, 0x04, false}, {24, 1024, 0x04, false}, {17, 512, 0x00, true}}},
        {"cmd:9:0", {{9, 0, 0x04, false}, {9, 0, 0x04, false}, {10, 0, 0x00, true}}},
        {"token:17", {{17, 512, 0x00, false}, {9, 0, 0x00, true}}},
        {"token:9", {{9, 0, 0x00, false}, {17, 512, 0x00, true}}},
        {"cmd0-idle-after:3", {{0, 0, 0xFF, false}, {0, 0, 0xFF, false}, {0, 0, 0x01, false}}, false},
        {"cmd1-busy:5",
         {{0, 0, 0x01, false},
          {1, 0, 0x01, false},
          {1, 0, 0x01, false},
          {1, 0, 0x01, false},
          {1, 0, 0x01, false},
          {1, 0, 0x01, false},
          {1, 0, 0x00, false}},
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fault);
        sim::SdCard card;
        ASSERT_NO_FATAL_FAILURE(card_from_command_line(path, r.fault, card));
        Host host{card, {}};
        if (r.init) {
            ASSERT_EQ(host.init(Kind::mmc), 0x00);
        }
        for (const Step& step : r.steps) {
            SCOPED_TRACE(step.cmd);
            EXPECT_EQ(host.command(step.cmd, step.arg), step.r1);
            if (step.cmd == 17 || step.cmd == 9 || step.cmd == 10) {
                const auto data = host.data(step.cmd == 17 ? 512 : 16);
                EXPECT_EQ(!data.empty(), step.token);
            }
            host.release();
        }
        EXPECT_TRUE(card.strikes().empty());
        EXPECT_FALSE(card.power_lost());
    }

    // cut:BYTES: after that many bus bytes the card answers nothing, but
    // stays in the slot and the board keeps its supply.
    for (const uint64_t at : {uint64_t{40}, uint64_t{0}}) {
        SCOPED_TRACE(at);
        const std::string fault = "cut:" + std::to_string(at);
        sim::SdCard card;
        ASSERT_NO_FATAL_FAILURE(card_from_command_line(path, fault, card));
        Host host{card, {}};
        uint64_t last_answer = 0;  // the bus byte of the last R1 the card gave
        for (int i = 0; i < 12; ++i) {
            if (host.go_idle() == 0x01)
                last_answer = card.stats().spi_bytes;
        }
        if (at == 0) {
            EXPECT_GT(last_answer, 100u) << "cut:0 is no cut at all";
        } else {
            EXPECT_GT(last_answer, 0u) << "the card answers until its byte";
            EXPECT_LE(last_answer, at);
        }
        EXPECT_TRUE(card.present());
        EXPECT_FALSE(card.power_lost());
        EXPECT_TRUE(card.strikes().empty());
    }
    unlink(path.c_str());
}

// ---- card timing ----------------------------------------------------------

// The named profiles, a seed after a comma, one's own in a file; and what
// is refused, with a reason.
TEST(CardTimingProfiles, Parse)
{
    constexpr sim::Time ms = sim::kPicosPerMilli;
    struct Row {
        const char* text;
        sim::Time write, read;
        size_t stalls;
        uint64_t seed;
    };
    const Row rows[] = {
        {"instant", 0, 0, 0, 1},
        {"typical", 2 * ms, 1 * ms, 2, 1},
        {"slow,9", 25 * ms, 5 * ms, 1, 9},
        {"sd-limit", 250 * ms, 100 * ms, 0, 1},
        {"sdxc-limit,0", 500 * ms, 100 * ms, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        sim::CardTiming t;
        std::string why;
        ASSERT_TRUE(sim::parse_card_timing(r.text, &t, &why)) << why;
        EXPECT_EQ(t.write_ps, r.write);
        EXPECT_EQ(t.read_ps, r.read);
        EXPECT_EQ(t.write_stalls.size(), r.stalls);
        EXPECT_EQ(t.seed, r.seed);
        EXPECT_EQ(t.instant(), r.write == 0);
    }
    const std::string path = temp_image("timing");
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("# a worn card\nwrite 3ms\nwrite-stall 10 400ms  # cleaning up\nread 2ms\nread-stall 4 "
                   "50ms\nseed 5\n",
                   f);
        std::fclose(f);
    }
    sim::CardTiming t;
    std::string why;
    ASSERT_TRUE(sim::parse_card_timing(path + ",6", &t, &why)) << why;
    EXPECT_EQ(t.write_ps, 3 * ms);
    ASSERT_EQ(t.write_stalls.size(), 1u);
    EXPECT_EQ(t.write_stalls[0].every, 10u);
    EXPECT_EQ(t.write_stalls[0].ps, 400 * ms);
    EXPECT_EQ(t.read_ps, 2 * ms);
    ASSERT_EQ(t.read_stalls.size(), 1u);
    EXPECT_EQ(t.seed, 6u) << "the seed on the command line wins";
    EXPECT_EQ(t.name, path);
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("write 3ms\nwrite-stall 0 1ms\n", f);
        std::fclose(f);
    }
    for (const std::string& bad : {std::string("fast"), std::string("typical,x"), path, path + ".missing"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sim::parse_card_timing(bad, &t, &why));
        EXPECT_FALSE(why.empty());
    }
    unlink(path.c_str());
}

// Stalls come in their shares, the same for the same seed.
TEST(CardTimingProfiles, StallShares)
{
    sim::CardTiming t;
    std::string why;
    ASSERT_TRUE(sim::parse_card_timing("typical,3", &t, &why)) << why;
    sim::CardClock a, b;
    a.set(t);
    b.set(t);
    constexpr int n = 200000;
    int long_stalls = 0, short_stalls = 0, same = 0;
    for (int i = 0; i < n; ++i) {
        const sim::Time w = a.next_write();
        same += w == b.next_write();
        long_stalls += w == 250 * sim::kPicosPerMilli;
        short_stalls += w == 100 * sim::kPicosPerMilli;
    }
    EXPECT_EQ(same, n);
    EXPECT_NEAR(long_stalls, n / 500, n / 500 / 5);
    EXPECT_NEAR(short_stalls, n / 50, n / 50 / 10);
    t.seed = 4;
    b.set(t);
    a.set(t);
    int differ = 0;
    sim::CardTiming other = t;
    other.seed = 5;
    b.set(other);
    for (int i = 0; i < 2000; ++i)
        differ += a.next_write() != b.next_write();
    EXPECT_GT(differ, 0);
}

// On the bus, with virtual time running 8 us a byte: a block write holds
// the line busy for the profile's time and a read's data comes after its
// wait; instant keeps the protocol's own bytes only. The card counts both.
TEST_F(SdCardKinds, TimedBusyAndReadWait)
{
    constexpr sim::Time byte_ps = 8000000;  // 8 us
    ASSERT_TRUE(make_image(path_, 64 << 20, {}));
    for (const char* profile : {"instant", "sd-limit", "sdxc-limit"}) {
        SCOPED_TRACE(profile);
        sim::SdCard card;
        Host host{card, {}};
        std::string why;
        ASSERT_TRUE(card.open_image(path_, &why)) << why;
        sim::Time now = 0;
        card.set_clock([&now] { return now; });
        sim::CardTiming t;
        ASSERT_TRUE(sim::parse_card_timing(profile, &t, &why)) << why;
        card.set_timing(t);
        auto step = [&](uint8_t mosi = 0xFF) {
            now += byte_ps;
            return host.byte(mosi);
        };
        host.init(Kind::sd1);

        ASSERT_EQ(host.command(24, 512 * 7), 0x00);
        step(0xFE);
        for (int i = 0; i < 512 + 2; ++i)
            step(0x5A);
        EXPECT_EQ(step() & 0x1F, 0x05);
        int busy_bytes = 0;
        while (step() == 0x00 && busy_bytes < 1000000)
            ++busy_bytes;
        const sim::Time busy = static_cast<sim::Time>(busy_bytes + 2) * byte_ps;
        ASSERT_EQ(host.command(17, 512 * 7), 0x00);
        int wait_bytes = 0;
        while (step() != 0xFE && wait_bytes < 1000000)
            ++wait_bytes;
        EXPECT_EQ(step(), 0x5A) << "the block written comes back";

        if (t.instant()) {
            EXPECT_EQ(busy_bytes, 8);
            EXPECT_EQ(wait_bytes, 3);
        } else {
            const sim::Time wait = static_cast<sim::Time>(wait_bytes + 1) * byte_ps;
            EXPECT_GE(busy, t.write_ps);
            EXPECT_LT(busy, t.write_ps + 10 * byte_ps);
            EXPECT_GE(wait, t.read_ps);
            EXPECT_LT(wait, t.read_ps + 10 * byte_ps);
            EXPECT_GE(card.stats().programming_ps, t.write_ps);
            EXPECT_GE(card.stats().read_wait_ps, t.read_ps);
            EXPECT_GE(card.busy_times().longest(), t.write_ps);
            EXPECT_EQ(card.busy_times().percentile(99), card.busy_times().longest());
            EXPECT_GE(card.read_waits().longest(), t.read_ps);
        }
        EXPECT_EQ(card.stats().blocks_written, 1u);
        EXPECT_EQ(card.busy_times().count(), 1u);
        EXPECT_EQ(card.read_waits().count(), 1u);
        // Released while busy, the card goes on programming: selected again
        // it still holds the line low.
        if (!t.instant()) {
            host.command(24, 512 * 8);
            step(0xFE);
            for (int i = 0; i < 512 + 2; ++i)
                step(0x11);
            step();
            host.release();
            EXPECT_EQ(step(), 0x00);
            now += t.write_ps;
            EXPECT_EQ(step(), 0xFF) << "the busy time is over";
        }
        card.close_image();
    }
}

// Durations: the longest, and the percentile as the smallest value that
// so many of them do not exceed.
TEST(CardTimingDurations, LongestAndPercentile)
{
    sim::Durations d;
    EXPECT_EQ(d.longest(), 0u);
    EXPECT_EQ(d.percentile(99), 0u);
    for (sim::Time v = 1; v <= 200; ++v)
        d.add(201 - v);
    EXPECT_EQ(d.longest(), 200u);
    EXPECT_EQ(d.percentile(99), 198u);
    EXPECT_EQ(d.percentile(50), 100u);
    EXPECT_EQ(d.percentile(100), 200u);
}

}  // namespace
