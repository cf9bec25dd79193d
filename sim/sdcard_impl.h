// The card model's state, shared by its parts: sim/sdcard.cpp (the image,
// the bus byte by byte), sim/sdcard_commands.cpp (command frames and
// responses, the registers), sim/sdcard_data.cpp (data blocks being
// received and programmed) and sim/sdcard_faults.cpp (faults, power cuts
// and the runs that branch off them).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "sim/card_timing.h"
#include "sim/sdcard.h"

namespace sim {
namespace card {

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
inline uint16_t crc16(const uint8_t* data, size_t n)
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

}  // namespace card

using namespace card;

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
};

// The CID and CSD registers of the card's kind and size.
std::array<uint8_t, 16> card_cid(const SdCard::Impl& c);
std::array<uint8_t, 16> card_csd(const SdCard::Impl& c);

}  // namespace sim
