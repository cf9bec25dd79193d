// The card model's command protocol: frames parsed from MOSI, the
// responses of each kind (R1, R3, R7), register reads (CID, CSD) and the
// start of block reads and writes; the CRC7 of frames and registers.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sim/sdcard_impl.h"

namespace sim {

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

namespace {

std::array<uint8_t, 16> cid_of(const SdCard::Impl& c)
{
    std::array<uint8_t, 16> r{};
    if (c.kind == SdCard::Kind::mmc) {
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
    const char* product = c.kind == SdCard::Kind::sdhc ? "WAYHC" : "WAYSD";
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

// CSD structure 2.0: capacity = (C_SIZE + 1) x 512 KiB, the largest such
// value that fits the image.
std::array<uint8_t, 16> csd_v2_of(const SdCard::Impl& c)
{
    const uint64_t units = c.size >> 19;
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
std::array<uint8_t, 16> csd_v1_of(const SdCard::Impl& c)
{
    uint32_t read_bl_len = 9;
    uint64_t units = c.size >> read_bl_len;
    uint32_t mult = 0;
    while ((units >> (mult + 2)) > 4096 && mult < 7)
        ++mult;
    while ((units >> (mult + 2)) > 4096 && read_bl_len < 11) {
        ++read_bl_len;
        units = c.size >> read_bl_len;
    }
    uint64_t c_size_plus_1 = units >> (mult + 2);
    if (c_size_plus_1 > 4096)
        c_size_plus_1 = 4096;
    const uint32_t c_size = c_size_plus_1 == 0 ? 0 : static_cast<uint32_t>(c_size_plus_1 - 1);

    std::array<uint8_t, 16> r{};
    r[0] = c.kind == SdCard::Kind::mmc ? 0x90 : 0x00;  // structure 1.2 with SPEC_VERS 4 on an MMC, else 1.0
    r[1] = 0x26;                                       // TAAC
    r[2] = 0x00;                                       // NSAC
    r[3] = 0x32;                                       // 25 MHz
    r[4] = 0x5B;                                       // command classes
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

}  // namespace

std::array<uint8_t, 16> card_cid(const SdCard::Impl& c)
{
    return cid_of(c);
}

std::array<uint8_t, 16> card_csd(const SdCard::Impl& c)
{
    return c.kind == SdCard::Kind::sdhc ? csd_v2_of(c) : csd_v1_of(c);
}

void SdCard::take_command_byte(uint8_t mosi)
{
    Impl& c = *impl_;
    if (c.frame_len == 0) {
        // A frame starts with 01 in its top bits; idle 0xFF bytes are ignored.
        if ((mosi & 0xC0) != 0x40)
            return;
        c.drop_output();
    }
    c.frame[c.frame_len++] = mosi;
    if (c.frame_len < c.frame.size())
        return;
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
        return;
    if (!c.spi_mode && (c.frame[5] != ((crc7(c.frame.data(), 5) << 1) | 1)))
        return;

    uint64_t nth = stats_.commands[static_cast<size_t>(cmd)];
    for (const auto& f : c.failing) {
        if (f.first == cmd && (f.second == 0 || f.second == nth)) {
            c.out.push_back(0xFF);
            c.out.push_back(static_cast<uint8_t>(kR1IllegalCommand | (c.idle ? kR1Idle : 0)));
            return;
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
                return;  // not ready yet: no response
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
                const auto reg = cmd == 9 ? card_csd(c) : card_cid(c);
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
}

}  // namespace sim
