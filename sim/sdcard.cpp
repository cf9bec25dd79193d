// SD card in SPI mode over an image file.
//
// The card parses command frames byte by byte from MOSI while it is
// selected, answers on MISO one byte behind, and keeps the image file as its
// flash: every accepted block write goes to the file at once (pwrite), so a
// cut power leaves the image as a real card would be left.
#include "sim/sdcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint8_t kR1Idle = 0x01;
constexpr uint8_t kR1IllegalCommand = 0x04;
constexpr uint8_t kR1CrcError = 0x08;
constexpr uint8_t kR1AddressError = 0x20;
constexpr uint8_t kR1ParameterError = 0x40;
constexpr uint8_t kToken = 0xFE;
constexpr uint8_t kDataAccepted = 0x05;
constexpr uint8_t kDataWriteError = 0x0D;
// Bytes of 0xFF before a read's data token, and of 0x00 while a write is
// being programmed: short, but long enough that a driver must wait for them.
constexpr int kReadLatencyBytes = 3;
constexpr int kWriteBusyBytes = 8;
// Initialisation commands (CMD1, ACMD41) a card answers busy before it is ready.
constexpr uint64_t kDefaultCmd1Busy = 2;
constexpr uint64_t kDefaultAcmd41Busy = 2;
// Standard-capacity cards take a 32-bit byte address; larger ones are
// high-capacity cards from 2 GiB on.
constexpr uint64_t kByteAddressedLimit = uint64_t{1} << 32;
constexpr uint64_t kStandardCapacityLimit = uint64_t{1} << 31;
// OCR: power-up done (bit 31), card capacity status (bit 30), 2.7-3.6 V.
constexpr uint32_t kOcrReady = 0x80000000u;
constexpr uint32_t kOcrCcs = 0x40000000u;
constexpr uint32_t kOcrVoltages = 0x00FF8000u;
constexpr uint32_t kHcs = 0x40000000u;  // ACMD41's argument: the host handles high capacity

// CRC-16 (polynomial 0x1021) a byte at a time from a table of the 256
// byte values, made once.
uint16_t crc16(const uint8_t* data, size_t n)
{
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
            uint16_t crc = static_cast<uint16_t>(v << 8);
            for (int b = 0; b < 8; ++b)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            t[v] = crc;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// The bytes the card has ready for MISO, in order: taken from the front,
// added at the back, emptied as a whole (a deque costs more per byte).
struct ByteQueue {
    std::vector<uint8_t> bytes;
    size_t first = 0;
    bool empty() const { return first == bytes.size(); }
    uint8_t front() const { return bytes[first]; }
    void pop_front()
    {
        if (++first == bytes.size())
            clear();
    }
    void push_back(uint8_t b) { bytes.push_back(b); }
    void clear()
    {
        bytes.clear();
        first = 0;
    }
};

}  // namespace

uint8_t crc7(const uint8_t* data, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t byte = data[i];
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint8_t>(crc << 1);
            if (((byte & 0x80) ^ (crc & 0x80)) != 0)
                crc ^= 0x09;
            byte = static_cast<uint8_t>(byte << 1);
        }
    }
    return static_cast<uint8_t>(crc & 0x7F);
}

struct SdCard::Impl {
    int fd = -1;
    uint64_t size = 0;
    Kind kind = Kind::sd1;
    bool kind_chosen = false;

    enum class State { command, write_token, write_data };
    State state = State::command;
    bool spi_mode = false;
    bool idle = true;
    uint32_t block_length = kBlock;
    std::array<uint8_t, 6> frame{};
    size_t frame_len = 0;
    ByteQueue out;
    uint64_t write_address = 0;
    std::vector<uint8_t> write_buffer;

    uint64_t cmd0_attempts = 0;
    uint64_t cmd1_attempts = 0;
    uint64_t acmd41_attempts = 0;
    bool app_command = false;   // CMD55 came: the next command is an application command
    bool if_cond_seen = false;  // a version-2 card accepted CMD8 since CMD0
    uint64_t cmd0_idle_after = 0;
    uint64_t cmd1_busy_for = kDefaultCmd1Busy;
    uint64_t acmd41_busy_for = kDefaultAcmd41Busy;
    bool cmd8_bad_echo = false;
    std::vector<std::pair<int, uint64_t>> failing;  // (command, nth frame; 0 = every)
    std::array<bool, 64> no_token{};
    uint64_t silent_after = 0;  // 0: never
    std::function<void(uint64_t, const uint8_t*)> write_observer;

    // Faults armed with arm(), and what they did.
    std::vector<std::pair<Fault, uint64_t>> armed;
    std::vector<Strike> strikes;
    std::function<uint64_t()> clock;
    bool programming = false;  // a block's busy bytes are still to go out
    uint64_t programming_since = 0;
    uint64_t busy_until = 0;  // the block's busy time (its profile's) ends then
    // A block read waits for its data until read_ready_at (its profile's
    // time), then the latency bytes, the token and the data follow.
    bool read_pending = false;
    uint64_t read_since = 0;
    uint64_t read_ready_at = 0;
    std::array<uint8_t, kBlock> read_block{};
    CardClock timing;
    Durations busy_times;
    Durations read_waits;
    std::function<void()> power_loss_handler;
    FILE* journal = nullptr;
    bool loss_armed = false;  // power_cut or torn_cut
    bool loss_tears = false;  // torn_cut
    uint64_t loss_at = 0;
    bool lost = false;  // no supply any more
    bool vanish_armed = false;
    uint64_t vanish_at = 0;
    bool gone = false;  // the slot is empty
    bool cmd16_rejects = false;
    uint64_t read_reject_nth = 0;  // 0: never
    uint64_t token_never_nth = 0;
    uint64_t busy_forever_nth = 0;
    uint64_t write_reject_nth = 0;
    uint64_t write_nth = 0;  // which CMD24 frame the block being received belongs to
    bool hung = false;       // busy for good: MISO low while selected
    // Cut runs still to branch off (sorted by bus byte), and how.
    std::vector<uint64_t> power_branches;
    std::vector<uint64_t> torn_branches;
    size_t next_power_branch = 0;
    size_t next_torn_branch = 0;
    std::function<bool(Fault, uint64_t)> fork_board;

    void note_strike(Fault f, uint64_t spi_byte)
    {
        for (const auto& a : armed) {
            if (a.first != f)
                continue;
            for (const auto& s : strikes)
                if (s.fault == f)
                    return;  // each fault is reported once, where it first struck
            strikes.push_back(Strike{f, a.second, spi_byte, clock ? clock() : 0});
            return;
        }
    }

    void log_block(char what, uint64_t spi_byte, uint64_t address, const uint8_t* data)
    {
        if (journal == nullptr)
            return;
        std::fprintf(journal, "%c %llu %llu %llu ", what, static_cast<unsigned long long>(spi_byte),
                     static_cast<unsigned long long>(clock ? clock() : 0), static_cast<unsigned long long>(address));
        for (uint32_t i = 0; i < kBlock; ++i)
            std::fprintf(journal, "%02x", data[i]);
        std::fputc('\n', journal);
        std::fflush(journal);
    }

    uint64_t time_now() const { return clock ? clock() : 0; }

    // What was to go out on MISO is dropped (the card released, a new command).
    void drop_output()
    {
        out.clear();
        read_pending = false;
    }

    // The read's data goes out once its wait is over.
    void release_read(Stats& stats)
    {
        const uint64_t t = time_now();
        if (!read_pending || t < read_ready_at)
            return;
        read_pending = false;
        push_data_block(read_block.data(), kBlock);
        read_waits.add(t - read_since);
        stats.read_wait_ps += t - read_since;
    }

    // Still programming: the busy bytes sent, the profile's time not yet over.
    bool busy_after_bytes() const { return programming && out.empty() && time_now() < busy_until; }

    void power_on_state()
    {
        state = State::command;
        spi_mode = false;
        idle = true;
        block_length = kBlock;
        frame_len = 0;
        drop_output();
        cmd0_attempts = 0;
        cmd1_attempts = 0;
        acmd41_attempts = 0;
        app_command = false;
        if_cond_seen = false;
    }

    bool block_addressed() const { return kind == Kind::sdhc; }
    bool version2() const { return kind == Kind::sd2 || kind == Kind::sdhc; }

    uint32_t ocr() const
    {
        uint32_t v = kOcrVoltages;
        if (!idle)
            v |= kOcrReady | (block_addressed() ? kOcrCcs : 0);
        return v;
    }

    void push_data_block(const uint8_t* data, size_t n)
    {
        for (int i = 0; i < kReadLatencyBytes; ++i)
            out.push_back(0xFF);
        out.push_back(kToken);
        for (size_t i = 0; i < n; ++i)
            out.push_back(data[i]);
        const uint16_t crc = crc16(data, n);
        out.push_back(static_cast<uint8_t>(crc >> 8));
        out.push_back(static_cast<uint8_t>(crc));
    }

    std::array<uint8_t, 16> cid() const
    {
        std::array<uint8_t, 16> r{};
        if (kind == Kind::mmc) {
            // MMC layout: MID, CBX, OID, a 6-character name, PRV, PSN, MDT.
            r[0] = 0x15;
            r[1] = 0x00;  // removable card
            r[2] = 'W';
            const char product[] = "WAYMMC";
            std::memcpy(&r[3], product, 6);
            r[9] = 0x10;
            r[10] = 0x12;
            r[11] = 0x34;
            r[12] = 0x56;
            r[13] = 0x78;
            r[14] = 0x3C;  // March, 13 years from 1997
            r[15] = static_cast<uint8_t>((crc7(r.data(), 15) << 1) | 1);
            return r;
        }
        r[0] = 0x1D;  // manufacturer
        r[1] = 'W';   // OEM
        r[2] = 'X';
        const char* product = kind == Kind::sdhc ? "WAYHC" : "WAYSD";
        std::memcpy(&r[3], product, 5);
        r[8] = 0x10;  // revision 1.0
        r[9] = 0x12;  // serial 0x12345678
        r[10] = 0x34;
        r[11] = 0x56;
        r[12] = 0x78;
        const uint8_t year = 26;  // 2026, counted from 2000
        const uint8_t month = 3;
        r[13] = static_cast<uint8_t>(year >> 4);
        r[14] = static_cast<uint8_t>((year << 4) | month);
        r[15] = static_cast<uint8_t>((crc7(r.data(), 15) << 1) | 1);
        return r;
    }

    std::array<uint8_t, 16> csd() const { return kind == Kind::sdhc ? csd_v2() : csd_v1(); }

    // CSD structure 2.0: capacity = (C_SIZE + 1) x 512 KiB, the largest such
    // value that fits the image.
    std::array<uint8_t, 16> csd_v2() const
    {
        const uint64_t units = size >> 19;
        const uint32_t c_size = units == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(units - 1, 0x3FFFFF));
        std::array<uint8_t, 16> r{};
        r[0] = 0x40;  // CSD structure 2.0
        r[1] = 0x0E;  // TAAC fixed at 1 ms
        r[2] = 0x00;  // NSAC
        r[3] = 0x32;  // 25 MHz
        r[4] = 0x5B;  // command classes
        r[5] = 0x59;  // READ_BL_LEN 9
        r[6] = 0x00;
        r[7] = static_cast<uint8_t>((c_size >> 16) & 0x3F);
        r[8] = static_cast<uint8_t>(c_size >> 8);
        r[9] = static_cast<uint8_t>(c_size);
        r[10] = 0x7F;  // erase of single blocks, SECTOR_SIZE 0x7F
        r[11] = 0x80;
        r[12] = 0x0A;  // R2W factor, WRITE_BL_LEN 9
        r[13] = 0x40;
        r[14] = 0x00;
        r[15] = static_cast<uint8_t>((crc7(r.data(), 15) << 1) | 1);
        return r;
    }

    // CSD structure 1.0 (1.2 on an MMC, the same fields): capacity =
    // (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN), the largest such value
    // that fits the image.
    std::array<uint8_t, 16> csd_v1() const
    {
        uint32_t read_bl_len = 9;
        uint64_t units = size >> read_bl_len;
        uint32_t mult = 0;
        while ((units >> (mult + 2)) > 4096 && mult < 7)
            ++mult;
        while ((units >> (mult + 2)) > 4096 && read_bl_len < 11) {
            ++read_bl_len;
            units = size >> read_bl_len;
        }
        uint64_t c_size_plus_1 = units >> (mult + 2);
        if (c_size_plus_1 > 4096)
            c_size_plus_1 = 4096;
        const uint32_t c_size = c_size_plus_1 == 0 ? 0 : static_cast<uint32_t>(c_size_plus_1 - 1);

        std::array<uint8_t, 16> r{};
        r[0] = kind == Kind::mmc ? 0x90 : 0x00;  // structure 1.2 with SPEC_VERS 4 on an MMC, else 1.0
        r[1] = 0x26;                             // TAAC
        r[2] = 0x00;                             // NSAC
        r[3] = 0x32;                             // 25 MHz
        r[4] = 0x5B;                             // command classes
        r[5] = static_cast<uint8_t>(0x50 | read_bl_len);
        r[6] = static_cast<uint8_t>(0x80 | ((c_size >> 10) & 0x03));  // partial reads allowed
        r[7] = static_cast<uint8_t>(c_size >> 2);
        r[8] = static_cast<uint8_t>(((c_size & 0x03) << 6) | 0x2D);
        r[9] = static_cast<uint8_t>(0xB4 | ((mult >> 1) & 0x03));
        r[10] = static_cast<uint8_t>(((mult & 1) << 7) | 0x40 | 0x3F);
        r[11] = 0x80;
        r[12] = static_cast<uint8_t>(0x0A | (9 >> 2));  // R2W factor, WRITE_BL_LEN 9
        r[13] = static_cast<uint8_t>((9 & 3) << 6);
        r[14] = 0x40;  // COPY set, not write protected, hard-disk-like format
        r[15] = static_cast<uint8_t>((crc7(r.data(), 15) << 1) | 1);
        return r;
    }
};

SdCard::SdCard() : impl_(new Impl) {}

SdCard::~SdCard()
{
    close_image();
    if (impl_->journal != nullptr)
        std::fclose(impl_->journal);
    delete impl_;
}

void SdCard::set_timing(const CardTiming& timing)
{
    impl_->timing.set(timing);
}

const CardTiming& SdCard::timing() const
{
    return impl_->timing.timing();
}

const Durations& SdCard::busy_times() const
{
    return impl_->busy_times;
}

const Durations& SdCard::read_waits() const
{
    return impl_->read_waits;
}

void SdCard::on_block_written(std::function<void(uint64_t address, const uint8_t* data)> observer)
{
    impl_->write_observer = std::move(observer);
}

bool SdCard::open_image(const std::string& path, std::string* error)
{
    close_image();
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kBlock)) {
        if (error)
            *error = path + ": not a card image (smaller than one block)";
        ::close(fd);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size) & ~static_cast<uint64_t>(kBlock - 1);
    const Kind kind = impl_->kind_chosen ? impl_->kind : default_kind(size);
    if (kind != Kind::sdhc && size > kByteAddressedLimit) {
        if (error)
            *error = path + ": " + kind_name(kind) + " is byte-addressed and holds at most 4 GiB";
        ::close(fd);
        return false;
    }
    impl_->fd = fd;
    impl_->size = size;
    impl_->kind = kind;
    impl_->power_on_state();
    return true;
}

uint64_t SdCard::capacity() const
{
    return impl_->fd >= 0 ? impl_->size : 0;
}

SdCard::Kind SdCard::default_kind(uint64_t image_bytes)
{
    return image_bytes <= kStandardCapacityLimit ? Kind::sd1 : Kind::sdhc;
}

const char* SdCard::kind_name(Kind kind)
{
    switch (kind) {
        case Kind::mmc:
            return "mmc";
        case Kind::sd1:
            return "sd1";
        case Kind::sd2:
            return "sd2";
        case Kind::sdhc:
            return "sdhc";
    }
    return "?";
}

bool SdCard::parse_kind(const std::string& text, Kind* out)
{
    for (Kind k : {Kind::mmc, Kind::sd1, Kind::sd2, Kind::sdhc}) {
        if (text == kind_name(k)) {
            *out = k;
            return true;
        }
    }
    return false;
}

bool SdCard::set_kind(Kind kind, std::string* error)
{
    Impl& c = *impl_;
    if (c.fd >= 0 && kind != Kind::sdhc && c.size > kByteAddressedLimit) {
        if (error)
            *error = std::string(kind_name(kind)) + " is byte-addressed and holds at most 4 GiB";
        return false;
    }
    c.kind = kind;
    c.kind_chosen = true;
    return true;
}

SdCard::Kind SdCard::kind() const
{
    return impl_->kind;
}

void SdCard::close_image()
{
    if (impl_->fd >= 0)
        ::close(impl_->fd);
    impl_->fd = -1;
    impl_->size = 0;
}

bool SdCard::present() const
{
    return impl_->fd >= 0 && !impl_->gone;
}

const char* SdCard::fault_name(Fault fault)
{
    switch (fault) {
        case Fault::power_cut:
            return "power-cut";
        case Fault::torn_cut:
            return "torn-cut";
        case Fault::no_card:
            return "no-card";
        case Fault::cmd0_never_idle:
            return "cmd0-never-idle";
        case Fault::cmd1_never_ready:
            return "cmd1-never-ready";
        case Fault::cmd16_reject:
            return "cmd16-reject";
        case Fault::read_reject:
            return "read-reject";
        case Fault::token_never:
            return "token-never";
        case Fault::busy_forever:
            return "busy-forever";
        case Fault::write_reject:
            return "write-reject";
        case Fault::vanish:
            return "vanish";
        case Fault::cmd8_bad_echo:
            return "cmd8-bad-echo";
        case Fault::acmd41_never_ready:
            return "acmd41-never-ready";
        case Fault::command_reject:
            return "cmd";
        case Fault::token_withheld:
            return "token";
        case Fault::silent_after:
            return "cut";
        case Fault::cmd0_idle_after:
            return "cmd0-idle-after";
        case Fault::cmd1_busy:
            return "cmd1-busy";
    }
    return "?";
}

void SdCard::arm(Fault fault, uint64_t n, int command)
{
    Impl& c = *impl_;
    c.armed.emplace_back(fault, n);
    switch (fault) {
        case Fault::power_cut:
        case Fault::torn_cut:
            c.loss_armed = true;
            c.loss_tears = fault == Fault::torn_cut;
            c.loss_at = n;
            break;
        case Fault::no_card:
            c.gone = true;
            c.note_strike(fault, stats_.spi_bytes);
            break;
        case Fault::cmd0_never_idle:
            c.cmd0_idle_after = UINT64_MAX;
            break;
        case Fault::cmd1_never_ready:
            c.cmd1_busy_for = UINT64_MAX;
            break;
        case Fault::cmd16_reject:
            c.cmd16_rejects = true;
            break;
        case Fault::read_reject:
            c.read_reject_nth = n;
            break;
        case Fault::token_never:
            c.token_never_nth = n;
            break;
        case Fault::busy_forever:
            c.busy_forever_nth = n;
            break;
        case Fault::write_reject:
            c.write_reject_nth = n;
            break;
        case Fault::vanish:
            c.vanish_armed = true;
            c.vanish_at = n;
            break;
        case Fault::cmd8_bad_echo:
            c.cmd8_bad_echo = true;
            break;
        case Fault::acmd41_never_ready:
            c.acmd41_busy_for = UINT64_MAX;
            break;
        case Fault::command_reject:
            c.failing.emplace_back(command, n);
            break;
        case Fault::token_withheld:
            if (command >= 0 && command < 64)
                c.no_token[static_cast<size_t>(command)] = true;
            break;
        case Fault::silent_after:
            c.silent_after = n;
            break;
        case Fault::cmd0_idle_after:
            c.cmd0_idle_after = n;
            break;
        case Fault::cmd1_busy:
            c.cmd1_busy_for = n;
            break;
    }
}

const std::vector<SdCard::Strike>& SdCard::strikes() const
{
    return impl_->strikes;
}

bool SdCard::power_lost() const
{
    return impl_->lost;
}

void SdCard::set_clock(std::function<uint64_t()> now_ps)
{
    impl_->clock = std::move(now_ps);
}

void SdCard::on_power_loss(std::function<void()> handler)
{
    impl_->power_loss_handler = std::move(handler);
}

void SdCard::branch_at(const std::vector<std::pair<Fault, uint64_t>>& points,
                       std::function<bool(Fault, uint64_t)> fork_board)
{
    Impl& c = *impl_;
    for (const auto& p : points) {
        if (p.second == 0)
            continue;
        if (p.first == Fault::power_cut)
            c.power_branches.push_back(p.second);
        else if (p.first == Fault::torn_cut)
            c.torn_branches.push_back(p.second);
    }
    std::sort(c.power_branches.begin(), c.power_branches.end());
    std::sort(c.torn_branches.begin(), c.torn_branches.end());
    c.fork_board = std::move(fork_board);
}

// true in the copy, which now has the cut armed.
bool SdCard::branch_off(Fault fault, uint64_t point)
{
    Impl& c = *impl_;
    if (!c.fork_board || !c.fork_board(fault, point))
        return false;
    c.power_branches.clear();
    c.torn_branches.clear();
    c.next_power_branch = c.next_torn_branch = 0;
    c.fork_board = nullptr;
    arm(fault, point);
    return true;
}

bool SdCard::move_to_copy(const std::string& path, std::string* error)
{
    Impl& c = *impl_;
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    // The copy is sparse where the image is zero (most of a fresh card).
    struct stat st {};
    if (fstat(c.fd, &st) != 0 || ftruncate(out, st.st_size) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        ::close(out);
        return false;
    }
    // Only the parts of the image that hold data are read (a 32 GB card is
    // mostly holes); within them, zero chunks stay holes in the copy.
    std::vector<uint8_t> buf(64 << 10);
    const std::vector<uint8_t> zeros(buf.size(), 0);
    for (off_t at = 0; at < st.st_size;) {
        const off_t data = lseek(c.fd, at, SEEK_DATA);
        if (data < 0)
            break;  // nothing but a hole from here
        off_t hole = lseek(c.fd, data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        for (at = data; at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), hole - at));
            const ssize_t n = pread(c.fd, buf.data(), want, at);
            if (n <= 0) {
                at = hole;
                break;
            }
            const bool zero = std::memcmp(buf.data(), zeros.data(), static_cast<size_t>(n)) == 0;
            if (!zero && pwrite(out, buf.data(), static_cast<size_t>(n), at) != n) {
                if (error)
                    *error = path + ": " + std::strerror(errno);
                ::close(out);
                return false;
            }
            at += n;
        }
    }
    ::close(c.fd);
    c.fd = out;
    c.journal = nullptr;  // the original's; it keeps writing it
    return true;
}

bool SdCard::open_journal(const std::string& path, std::string* error)
{
    if (impl_->journal != nullptr)
        std::fclose(impl_->journal);
    impl_->journal = std::fopen(path.c_str(), "w");
    if (impl_->journal == nullptr) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

uint8_t SdCard::exchange(uint8_t mosi, bool selected)
{
    Impl& c = *impl_;
    ++stats_.spi_bytes;
    if (c.programming && c.out.empty() && c.clock() >= c.busy_until) {
        // The last busy byte went out with the previous exchange.
        c.programming = false;
        stats_.programming_ps += c.clock() - c.programming_since;
        c.busy_times.add(c.clock() - c.programming_since);
    }
    if (c.lost || c.gone)
        return 0xFF;
    // A fault armed at byte 0 strikes before the first byte.
    if (c.loss_armed && stats_.spi_bytes > c.loss_at) {
        lose_power();
        return 0xFF;
    }
    if (c.vanish_armed && stats_.spi_bytes > c.vanish_at) {
        c.gone = true;
        c.note_strike(Fault::vanish, stats_.spi_bytes - 1);
        return 0xFF;
    }
    const uint8_t miso = exchange_powered(mosi, selected);
    // Cut runs that branch off after this byte (torn ones whose byte lies in
    // no programming time come here too: they tear nothing).
    while (c.next_power_branch < c.power_branches.size() && c.power_branches[c.next_power_branch] <= stats_.spi_bytes) {
        const uint64_t point = c.power_branches[c.next_power_branch++];
        if (point == stats_.spi_bytes && branch_off(Fault::power_cut, point))
            break;
    }
    while (c.next_torn_branch < c.torn_branches.size() && c.torn_branches[c.next_torn_branch] <= stats_.spi_bytes) {
        const uint64_t point = c.torn_branches[c.next_torn_branch++];
        if (point == stats_.spi_bytes && branch_off(Fault::torn_cut, point))
            break;
    }
    if (c.loss_armed && stats_.spi_bytes == c.loss_at)
        lose_power();
    if (c.vanish_armed && stats_.spi_bytes == c.vanish_at) {
        c.gone = true;
        c.note_strike(Fault::vanish, stats_.spi_bytes);
    }
    return miso;
}

void SdCard::lose_power()
{
    Impl& c = *impl_;
    if (c.lost)
        return;
    c.lost = true;
    c.note_strike(c.loss_tears ? Fault::torn_cut : Fault::power_cut, c.loss_at);
    if (c.power_loss_handler)
        c.power_loss_handler();
}

uint8_t SdCard::exchange_powered(uint8_t mosi, bool selected)
{
    Impl& c = *impl_;
    if (c.fd < 0)
        return 0xFF;
    if (c.silent_after != 0 && stats_.spi_bytes > c.silent_after)
        return 0xFF;
    if (!selected) {
        // Released: MISO floats high and an unfinished transfer is dropped.
        c.frame_len = 0;
        c.drop_output();
        c.state = Impl::State::command;
        return 0xFF;
    }
    if (c.hung) {
        // What was queued (the data response) still goes out, then busy for good.
        if (c.out.empty())
            return 0x00;
        const uint8_t b = c.out.front();
        c.out.pop_front();
        return b;
    }

    // Programming goes on for the profile's time: MISO held low, nothing heard.
    if (c.busy_after_bytes())
        return 0x00;
    c.release_read(stats_);
    uint8_t miso = 0xFF;
    if (!c.out.empty()) {
        miso = c.out.front();
        c.out.pop_front();
    }

    switch (c.state) {
        case Impl::State::write_token:
            if (mosi == kToken) {
                c.write_buffer.clear();
                c.state = Impl::State::write_data;
            }
            return miso;
        case Impl::State::write_data:
            c.write_buffer.push_back(mosi);
            if (c.write_buffer.size() == kBlock + 2) {  // data and its two CRC bytes
                c.state = Impl::State::command;
                if (c.write_nth == c.write_reject_nth) {
                    c.note_strike(Fault::write_reject, stats_.spi_bytes);
                    c.out.push_back(kDataWriteError);
                    return miso;
                }
                if (c.write_nth == c.busy_forever_nth) {
                    c.note_strike(Fault::busy_forever, stats_.spi_bytes);
                    c.out.push_back(kDataAccepted);
                    c.hung = true;
                    return miso;
                }
                // Torn cuts in this block's programming time branch off now.
                while (c.next_torn_branch < c.torn_branches.size() &&
                       c.torn_branches[c.next_torn_branch] - stats_.spi_bytes <
                           1 + static_cast<uint64_t>(kWriteBusyBytes)) {
                    const uint64_t point = c.torn_branches[c.next_torn_branch++];
                    if (branch_off(Fault::torn_cut, point))
                        break;
                }
                // The supply failing while the block is programmed (the data
                // response and busy bytes still to come) tears it.
                const bool torn = c.loss_armed && c.loss_tears && c.loss_at >= stats_.spi_bytes &&
                                  c.loss_at - stats_.spi_bytes < 1 + static_cast<uint64_t>(kWriteBusyBytes);
                if (torn) {
                    uint8_t old_block[kBlock];
                    if (pread(c.fd, old_block, kBlock, static_cast<off_t>(c.write_address)) !=
                        static_cast<ssize_t>(kBlock))
                        std::memset(old_block, 0, kBlock);
                    std::memcpy(old_block, c.write_buffer.data(), kBlock / 2);
                    std::memcpy(c.write_buffer.data(), old_block, kBlock);
                }
                const ssize_t n = pwrite(c.fd, c.write_buffer.data(), kBlock, static_cast<off_t>(c.write_address));
                ++stats_.blocks_written;
                if (n == static_cast<ssize_t>(kBlock))
                    c.log_block(torn ? 'T' : 'W', stats_.spi_bytes, c.write_address, c.write_buffer.data());
                if (c.write_observer)
                    c.write_observer(c.write_address, c.write_buffer.data());
                c.out.push_back(n == static_cast<ssize_t>(kBlock) ? kDataAccepted : kDataWriteError);
                for (int i = 0; i < kWriteBusyBytes; ++i)
                    c.out.push_back(0x00);
                if (c.clock) {
                    c.programming = true;
                    c.programming_since = c.clock();
                    c.busy_until = c.programming_since + c.timing.next_write();
                }
            }
            return miso;
        case Impl::State::command:
            break;
    }

    if (c.frame_len == 0) {
        // A frame starts with 01 in its top bits; idle 0xFF bytes are ignored.
        if ((mosi & 0xC0) != 0x40)
            return miso;
        c.drop_output();
    }
    c.frame[c.frame_len++] = mosi;
    if (c.frame_len < c.frame.size())
        return miso;
    c.frame_len = 0;

    const int cmd = c.frame[0] & 0x3F;
    const uint32_t arg = (static_cast<uint32_t>(c.frame[1]) << 24) | (static_cast<uint32_t>(c.frame[2]) << 16) |
                         (static_cast<uint32_t>(c.frame[3]) << 8) | c.frame[4];
    ++stats_.commands[static_cast<size_t>(cmd)];
    // An application command is the one right after CMD55.
    const bool app = c.app_command;
    c.app_command = false;

    // Until CMD0 puts it into SPI mode the card checks the CRC of every frame.
    if (!c.spi_mode && cmd != 0)
        return miso;
    if (!c.spi_mode && (c.frame[5] != ((crc7(c.frame.data(), 5) << 1) | 1)))
        return miso;

    uint64_t nth = stats_.commands[static_cast<size_t>(cmd)];
    for (const auto& f : c.failing) {
        if (f.first == cmd && (f.second == 0 || f.second == nth)) {
            c.out.push_back(0xFF);
            c.out.push_back(static_cast<uint8_t>(kR1IllegalCommand | (c.idle ? kR1Idle : 0)));
            return miso;
        }
    }

    const uint8_t idle_bit = c.idle ? kR1Idle : 0;
    auto r1 = [&c](uint8_t v) {
        c.out.push_back(0xFF);  // one byte of command response time
        c.out.push_back(v);
    };
    // R3 and R7: R1 and four bytes.
    auto r1_and_word = [&c, &r1](uint8_t v, uint32_t word) {
        r1(v);
        for (int shift = 24; shift >= 0; shift -= 8)
            c.out.push_back(static_cast<uint8_t>(word >> shift));
    };
    // A block read or write: only out of the idle state, inside the card; a
    // byte address at a block border, or a block number on a high-capacity card.
    uint64_t block_at = 0;
    auto block_command_accepted = [&]() {
        if (c.idle) {
            r1(kR1IllegalCommand | kR1Idle);
            return false;
        }
        block_at = c.block_addressed() ? static_cast<uint64_t>(arg) * kBlock : arg;
        if (block_at % kBlock != 0 || block_at + kBlock > c.size) {
            r1(kR1AddressError);
            return false;
        }
        r1(0);
        return true;
    };

    switch (cmd) {
        case 0: {
            ++c.cmd0_attempts;
            if (c.cmd0_idle_after == UINT64_MAX)
                c.note_strike(Fault::cmd0_never_idle, stats_.spi_bytes);
            if (c.cmd0_attempts < c.cmd0_idle_after)
                return miso;  // not ready yet: no response
            c.spi_mode = true;
            c.idle = true;
            c.cmd1_attempts = 0;
            c.acmd41_attempts = 0;
            c.if_cond_seen = false;
            r1(kR1Idle);
            break;
        }
        case 1:
            if (c.cmd1_busy_for == UINT64_MAX)
                c.note_strike(Fault::cmd1_never_ready, stats_.spi_bytes);
            ++c.cmd1_attempts;
            // A high-capacity card never leaves its busy state under CMD1.
            if (c.cmd1_attempts > c.cmd1_busy_for && !c.block_addressed())
                c.idle = false;
            r1(c.idle ? kR1Idle : 0);
            break;
        case 8: {
            if (!c.version2()) {
                r1(static_cast<uint8_t>(kR1IllegalCommand | idle_bit));
                break;
            }
            // The one command besides CMD0 whose CRC a card checks in SPI mode.
            if (c.frame[5] != ((crc7(c.frame.data(), 5) << 1) | 1)) {
                r1(static_cast<uint8_t>(kR1CrcError | idle_bit));
                break;
            }
            // Echo: the supply voltage when it is 2.7-3.6 V, and the check pattern.
            const uint32_t voltage = ((arg >> 8) & 0x0F) == 0x1 ? 0x100 : 0;
            uint32_t pattern = arg & 0xFF;
            if (c.cmd8_bad_echo) {
                c.note_strike(Fault::cmd8_bad_echo, stats_.spi_bytes);
                pattern ^= 0xFF;
            }
            c.if_cond_seen = voltage != 0;
            r1_and_word(idle_bit, voltage | pattern);
            break;
        }
        case 55:
            if (c.kind == Kind::mmc) {
                r1(static_cast<uint8_t>(kR1IllegalCommand | idle_bit));
                break;
            }
            c.app_command = true;
            r1(idle_bit);
            break;
        case 41: {
            if (!app || c.kind == Kind::mmc) {
                r1(static_cast<uint8_t>(kR1IllegalCommand | idle_bit));
                break;
            }
            if (c.acmd41_busy_for == UINT64_MAX)
                c.note_strike(Fault::acmd41_never_ready, stats_.spi_bytes);
            ++c.acmd41_attempts;
            // A high-capacity card becomes ready only for a host that said it
            // handles one (HCS) after CMD8 made it a version-2 host.
            const bool can_start = !c.block_addressed() || (c.if_cond_seen && (arg & kHcs) != 0);
            if (c.acmd41_attempts > c.acmd41_busy_for && can_start)
                c.idle = false;
            r1(c.idle ? kR1Idle : 0);
            break;
        }
        case 58:
            r1_and_word(idle_bit, c.ocr());
            break;
        case 16:
            if (c.cmd16_rejects) {
                c.note_strike(Fault::cmd16_reject, stats_.spi_bytes);
                r1(static_cast<uint8_t>(kR1ParameterError | idle_bit));
            } else if (c.idle) {
                r1(kR1IllegalCommand | kR1Idle);
            } else if (arg == 0 || arg > kBlock) {
                r1(kR1ParameterError);
            } else {
                // A high-capacity card keeps its blocks at 512 bytes whatever the length.
                if (!c.block_addressed())
                    c.block_length = arg;
                r1(0);
            }
            break;
        case 9:
        case 10:
            if (c.idle) {
                r1(kR1IllegalCommand | kR1Idle);
                break;
            }
            r1(0);
            if (!c.no_token[static_cast<size_t>(cmd)]) {
                const auto reg = cmd == 9 ? c.csd() : c.cid();
                c.push_data_block(reg.data(), reg.size());
            }
            break;
        case 17: {
            if (nth == c.read_reject_nth) {
                c.note_strike(Fault::read_reject, stats_.spi_bytes);
                r1(kR1AddressError);
                break;
            }
            if (!block_command_accepted())
                break;
            if (nth == c.token_never_nth)
                c.note_strike(Fault::token_never, stats_.spi_bytes);
            if (c.no_token[17] || nth == c.token_never_nth)
                break;
            if (pread(c.fd, c.read_block.data(), kBlock, static_cast<off_t>(block_at)) != static_cast<ssize_t>(kBlock))
                c.read_block.fill(0);
            ++stats_.blocks_read;
            c.read_pending = true;
            c.read_since = c.time_now();
            c.read_ready_at = c.read_since + c.timing.next_read();
            break;
        }
        case 24:
            if (!block_command_accepted())
                break;
            c.write_address = block_at;
            c.write_nth = nth;
            c.state = Impl::State::write_token;
            break;
        default:
            r1(static_cast<uint8_t>(kR1IllegalCommand | idle_bit));
            break;
    }
    return miso;
}

}  // namespace sim
