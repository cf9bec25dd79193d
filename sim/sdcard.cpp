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

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint8_t kR1Idle = 0x01;
constexpr uint8_t kR1IllegalCommand = 0x04;
constexpr uint8_t kR1AddressError = 0x20;
constexpr uint8_t kR1ParameterError = 0x40;
constexpr uint8_t kToken = 0xFE;
constexpr uint8_t kDataAccepted = 0x05;
// Bytes of 0xFF before a read's data token, and of 0x00 while a write is
// being programmed: short, but long enough that a driver must wait for them.
constexpr int kReadLatencyBytes = 3;
constexpr int kWriteBusyBytes = 8;
constexpr uint64_t kDefaultCmd1Busy = 2;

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

struct SdCard::Impl {
    int fd = -1;
    uint64_t size = 0;

    enum class State { command, write_token, write_data };
    State state = State::command;
    bool spi_mode = false;
    bool idle = true;
    uint32_t block_length = kBlock;
    std::array<uint8_t, 6> frame{};
    size_t frame_len = 0;
    ByteQueue out;
    uint32_t write_address = 0;
    std::vector<uint8_t> write_buffer;

    uint64_t cmd0_attempts = 0;
    uint64_t cmd1_attempts = 0;
    uint64_t cmd0_idle_after = 0;
    uint64_t cmd1_busy_for = kDefaultCmd1Busy;
    std::vector<std::pair<int, uint64_t>> failing;  // (command, nth frame; 0 = every)
    std::array<bool, 64> no_token{};
    uint64_t power_cut_at = 0;  // 0: never

    void power_on_state()
    {
        state = State::command;
        spi_mode = false;
        idle = true;
        block_length = kBlock;
        frame_len = 0;
        out.clear();
        cmd0_attempts = 0;
        cmd1_attempts = 0;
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
        r[0] = 0x1D;                 // manufacturer
        r[1] = 'W';                  // OEM
        r[2] = 'X';
        const char product[] = "WAYSD";
        std::memcpy(&r[3], product, 5);
        r[8] = 0x10;                 // revision 1.0
        r[9] = 0x12;                 // serial 0x12345678
        r[10] = 0x34;
        r[11] = 0x56;
        r[12] = 0x78;
        const uint8_t year = 26;     // 2026, counted from 2000
        const uint8_t month = 3;
        r[13] = static_cast<uint8_t>(year >> 4);
        r[14] = static_cast<uint8_t>((year << 4) | month);
        r[15] = static_cast<uint8_t>((crc7(r.data(), 15) << 1) | 1);
        return r;
    }

    // CSD structure 1.0: capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN),
    // the largest such value that fits the image.
    std::array<uint8_t, 16> csd() const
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
        r[0] = 0x00;   // CSD structure 1.0
        r[1] = 0x26;   // TAAC
        r[2] = 0x00;   // NSAC
        r[3] = 0x32;   // 25 MHz
        r[4] = 0x5B;   // command classes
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
    delete impl_;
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
    impl_->fd = fd;
    impl_->size = static_cast<uint64_t>(st.st_size) & ~static_cast<uint64_t>(kBlock - 1);
    impl_->power_on_state();
    return true;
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
    return impl_->fd >= 0;
}

void SdCard::fail_command(int command, uint64_t nth)
{
    impl_->failing.emplace_back(command, nth);
}

void SdCard::never_send_token(int command)
{
    if (command >= 0 && command < 64)
        impl_->no_token[static_cast<size_t>(command)] = true;
}

void SdCard::cut_power_at_byte(uint64_t spi_byte)
{
    impl_->power_cut_at = spi_byte;
}

void SdCard::set_cmd0_idle_after(uint64_t attempts)
{
    impl_->cmd0_idle_after = attempts;
}

void SdCard::set_cmd1_busy_for(uint64_t attempts)
{
    impl_->cmd1_busy_for = attempts;
}

uint8_t SdCard::exchange(uint8_t mosi, bool selected)
{
    Impl& c = *impl_;
    ++stats_.spi_bytes;
    if (c.fd < 0)
        return 0xFF;
    if (c.power_cut_at != 0 && stats_.spi_bytes > c.power_cut_at)
        return 0xFF;
    if (!selected) {
        // Released: MISO floats high and an unfinished transfer is dropped.
        c.frame_len = 0;
        c.out.clear();
        c.state = Impl::State::command;
        return 0xFF;
    }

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
            const ssize_t n = pwrite(c.fd, c.write_buffer.data(), kBlock, static_cast<off_t>(c.write_address));
            ++stats_.blocks_written;
            // 0x05 accepted, 0x0D write error.
            c.out.push_back(n == static_cast<ssize_t>(kBlock) ? kDataAccepted : 0x0D);
            for (int i = 0; i < kWriteBusyBytes; ++i)
                c.out.push_back(0x00);
            c.state = Impl::State::command;
        }
        return miso;
    case Impl::State::command:
        break;
    }

    if (c.frame_len == 0) {
        // A frame starts with 01 in its top bits; idle 0xFF bytes are ignored.
        if ((mosi & 0xC0) != 0x40)
            return miso;
        c.out.clear();
    }
    c.frame[c.frame_len++] = mosi;
    if (c.frame_len < c.frame.size())
        return miso;
    c.frame_len = 0;

    const int cmd = c.frame[0] & 0x3F;
    const uint32_t arg = (static_cast<uint32_t>(c.frame[1]) << 24) | (static_cast<uint32_t>(c.frame[2]) << 16) |
                         (static_cast<uint32_t>(c.frame[3]) << 8) | c.frame[4];
    ++stats_.commands[static_cast<size_t>(cmd)];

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
    // A block read or write: only out of the idle state, at a block border
    // inside the card.
    auto block_command_accepted = [&]() {
        if (c.idle) {
            r1(kR1IllegalCommand | kR1Idle);
            return false;
        }
        if (arg % kBlock != 0 || static_cast<uint64_t>(arg) + kBlock > c.size) {
            r1(kR1AddressError);
            return false;
        }
        r1(0);
        return true;
    };

    switch (cmd) {
    case 0: {
        ++c.cmd0_attempts;
        if (c.cmd0_attempts < c.cmd0_idle_after)
            return miso;  // not ready yet: no response
        c.spi_mode = true;
        c.idle = true;
        c.cmd1_attempts = 0;
        r1(kR1Idle);
        break;
    }
    case 1:
        ++c.cmd1_attempts;
        if (c.cmd1_attempts > c.cmd1_busy_for)
            c.idle = false;
        r1(c.idle ? kR1Idle : 0);
        break;
    case 16:
        if (c.idle) {
            r1(kR1IllegalCommand | kR1Idle);
        } else if (arg == 0 || arg > kBlock) {
            r1(kR1ParameterError);
        } else {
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
        if (!block_command_accepted())
            break;
        if (c.no_token[17])
            break;
        uint8_t block[kBlock];
        if (pread(c.fd, block, kBlock, static_cast<off_t>(arg)) != static_cast<ssize_t>(kBlock))
            std::memset(block, 0, kBlock);
        ++stats_.blocks_read;
        c.push_data_block(block, kBlock);
        break;
    }
    case 24:
        if (!block_command_accepted())
            break;
        c.write_address = arg;
        c.state = Impl::State::write_token;
        break;
    default:
        r1(static_cast<uint8_t>(kR1IllegalCommand | idle_bit));
        break;
    }
    return miso;
}

}  // namespace sim
