/*
 * Models the flash programming commands on a byte array owned by the caller, with virtual
 * durations and an optional power cut. command() takes the five-word table, hands the work to the
 * matching method and puts its status in out[0]. Prepare sets bits in prepared_, which erase() and
 * copy() demand and then clear. Both also pass through cut_now(), which numbers the operations,
 * and changed(), which gathers the touched range until take_changed() fetches it.
 */
#include "emu/flash.h"

#include <cstdlib>
#include <cstring>

#include "board/lpc2138/regs.h"
#include "updater/iap.h"

namespace emu {
namespace {

constexpr sim::Time kEraseSectorTime = 400 * sim::kPicosPerMilli;
constexpr sim::Time kCopyTimePer512 = 1 * sim::kPicosPerMilli;
constexpr sim::Time kCommandTime = 5 * sim::kPicosPerMilli / 1000;
constexpr uint32_t kBootVersion = 0x0000020C;  // 2.12
// What a byte cut half way holds: an erase has raised some of its bits, a
// copy has lowered only some of the bits it lowers.
constexpr uint8_t kHalfErasedBits = 0x0F;
constexpr uint8_t kHalfProgrammedMask = 0xF0;

}  // namespace

// Parses with strtoull, using the end pointer to see where the digits stop. power-cut@3:100 gives
// op 3 and byte 100; power-cut@3 leaves byte at -1, the halfway cut. *out is written only once the
// whole text is accepted.
bool parse_flash_fault(const std::string& text, FlashFault* out, std::string* error)
{
    const std::string prefix = "power-cut@";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        *error = "\"" + text + "\": the flash fault is power-cut@N or power-cut@N:BYTE";
        return false;
    }
    const char* p = text.c_str() + prefix.size();
    char* end = nullptr;
    const unsigned long long n = std::strtoull(p, &end, 10);
    // Zero is refused because op 0 means that no fault is armed.
    if (end == p || n == 0 || (*end != 0 && *end != ':')) {
        *error = "\"" + text + "\": N counts the erases and copies from 1";
        return false;
    }
    FlashFault f;
    f.op = n;
    if (*end == ':') {
        const char* b = end + 1;
        const unsigned long long byte = std::strtoull(b, &end, 10);
        if (end == b || *end != 0) {
            *error = "\"" + text + "\": BYTE is a count of bytes";
            return false;
        }
        f.byte = static_cast<int64_t>(byte);
    }
    *out = f;
    return true;
}

bool Flash::sector_range(uint32_t sector, uint32_t* start, uint32_t* size)
{
    if (sector < 8) {
        *start = sector * 0x1000;
        *size = 0x1000;
    } else if (sector < 22) {
        *start = 0x8000 + (sector - 8) * 0x8000;
        *size = 0x8000;
    } else if (sector < kFlashSectors) {
        *start = 0x78000 + (sector - 22) * 0x1000;
        *size = 0x1000;
    } else {
        return false;
    }
    return true;
}

bool Flash::sectors_valid(uint32_t start, uint32_t end) const
{
    // Testing end alone against the limit is enough, as start is not above it. This has to pass
    // before a sector number is used as a shift into the 32-bit prepared_ mask.
    return start <= end && end < kFlashSectors;
}

bool Flash::prepared(uint32_t start, uint32_t end) const
{
    for (uint32_t s = start; s <= end; ++s) {
        if ((prepared_ & (1u << s)) == 0)
            return false;
    }
    return true;
}

// Counts an erase or copy of op_bytes; true when the armed cut strikes it,
// with the bytes done before the cut in *done.
bool Flash::cut_now(uint64_t op_bytes, uint64_t* done)
{
    // Counted whether or not a fault is armed. Callers get here after their checks, so a rejected
    // command does not use up a number.
    ++ops_;
    if (fault_.op == 0 || ops_ != fault_.op)
        return false;
    *done = fault_.byte < 0 ? op_bytes / 2 : static_cast<uint64_t>(fault_.byte);
    if (*done >= op_bytes)
        return false;  // a cut after the last byte: the operation completed
    fig_.power_cut = true;
    return true;
}

// Keeps one half-open range, so distant changes merge with the gap between them: 0x1000-0x2000 and
// 0x8000-0x8100 become 0x1000-0x8100.
void Flash::changed(uint32_t begin, uint32_t end)
{
    if (begin < changed_begin_)
        changed_begin_ = begin;
    if (end > changed_end_)
        changed_end_ = end;
}

bool Flash::take_changed(uint32_t* begin, uint32_t* end)
{
    if (changed_begin_ >= changed_end_)
        return false;
    *begin = changed_begin_;
    *end = changed_end_;
    changed_begin_ = UINT32_MAX;
    changed_end_ = 0;
    return true;
}

// The time is scaled by the bytes done, multiplying before dividing to keep the fraction: a cut at
// byte 1024 of a 4096-byte sector costs 100 ms.
uint32_t Flash::erase(uint32_t start, uint32_t end, sim::Time* t)
{
    if (!sectors_valid(start, end))
        return iap_invalid_sector;
    if (!prepared(start, end))
        return iap_sector_not_prepared;
    uint32_t first = 0, size = 0, last_start = 0, last_size = 0;
    sector_range(start, &first, &size);
    sector_range(end, &last_start, &last_size);
    // Sector sizes can differ within a range, so the length comes from the addresses: sectors 7 to
    // 8 give 0x8000 + 0x8000 - 0x7000 = 0x9000 bytes.
    const uint32_t bytes = last_start + last_size - first;
    ++fig_.erases;
    uint64_t done = bytes;
    const bool cut = cut_now(bytes, &done);
    std::memset(bytes_.data() + first, 0xFF, done);
    // The byte at the cut gains its low four bits, so 0x30 becomes 0x3F.
    if (cut)
        bytes_[first + done] |= kHalfErasedBits;
    changed(first, first + bytes);
    *t = kEraseSectorTime * (end - start + 1) * (cut ? done : bytes) / bytes;
    // The early returns above skip this, so a rejected erase leaves the sectors prepared for
    // another try.
    prepared_ = 0;
    return iap_success;
}

bool Flash::read_any(uint32_t addr, uint8_t* out, uint32_t n, const Ram& ram) const
{
    // Subtracting avoids the wrap that addr + n could have. A range running past user flash is not
    // split but goes to ram.read whole.
    if (addr < kUserFlashSize && n <= kUserFlashSize - addr) {
        std::memcpy(out, bytes_.data() + addr, n);
        return true;
    }
    return ram.read(addr, out, n);
}

// The first check that fails decides the status, and all of them come before the counters and the
// flash are touched, so a refused copy changes nothing.
uint32_t Flash::copy(uint32_t dst, uint32_t src, uint32_t n, const Ram& ram, sim::Time* t)
{
    if (dst % iap_copy_boundary != 0)
        return iap_dst_addr_error;
    if (src % 4 != 0)
        return iap_src_addr_error;
    if (n != 256 && n != 512 && n != 1024 && n != 4096)
        return iap_count_error;
    if (dst >= kUserFlashSize || n > kUserFlashSize - dst)
        return iap_dst_addr_not_mapped;
    std::vector<uint8_t> data(n);
    if (!ram.read(src, data.data(), n))
        return iap_src_addr_not_mapped;
    for (uint32_t s = 0; s < kFlashSectors; ++s) {
        uint32_t start = 0, size = 0;
        sector_range(s, &start, &size);
        // A copy can cross a sector boundary: 4096 bytes to 0x7F00 end at 0x8F00 and need both
        // sectors 7 and 8 prepared.
        if (dst < start + size && dst + n > start && (prepared_ & (1u << s)) == 0)
            return iap_sector_not_prepared;
    }
    ++fig_.copies;
    uint64_t done = n;
    const bool cut = cut_now(n, &done);
    for (uint64_t i = 0; i < done; ++i)
        bytes_[dst + i] &= data[i];
    // For data 0x3C the mask is 0x3C | 0xF0 = 0xFC, so an erased byte ends as 0xFC: the zeros
    // among the upper four bits are not programmed.
    if (cut)
        bytes_[dst + done] &= static_cast<uint8_t>(data[done] | kHalfProgrammedMask);
    changed(dst, dst + n);
    *t = kCopyTimePer512 * (cut ? done : n) / 512;
    prepared_ = 0;
    return iap_success;
}

uint32_t Flash::blank_check(uint32_t start, uint32_t end, uint32_t out[3])
{
    if (!sectors_valid(start, end))
        return iap_invalid_sector;
    uint32_t first = 0, size = 0, last_start = 0, last_size = 0;
    sector_range(start, &first, &size);
    sector_range(end, &last_start, &last_size);
    for (uint32_t a = first; a < last_start + last_size; a += 4) {
        uint32_t w = 0;
        std::memcpy(&w, bytes_.data() + a, 4);
        if (w != 0xFFFFFFFF) {
            out[1] = a;
            out[2] = w;
            return iap_sector_not_blank;
        }
    }
    return iap_success;
}

uint32_t Flash::compare(uint32_t a, uint32_t b, uint32_t n, const Ram& ram, uint32_t out[3])
{
    if (a % 4 != 0)
        return iap_dst_addr_error;
    if (b % 4 != 0)
        return iap_src_addr_error;
    if (n % 4 != 0)
        return iap_count_error;
    std::vector<uint8_t> x(n), y(n);
    if (!read_any(a, x.data(), n, ram))
        return iap_dst_addr_not_mapped;
    if (!read_any(b, y.data(), n, ram))
        return iap_src_addr_not_mapped;
    // Compares whole words and reports an offset from the operands' starts, so a difference in
    // byte 6 gives 4. With n of 0 the compare succeeds.
    for (uint32_t i = 0; i < n; i += 4) {
        if (std::memcmp(x.data() + i, y.data() + i, 4) != 0) {
            out[1] = i;
            return iap_compare_error;
        }
    }
    return iap_success;
}

sim::Time Flash::command(const uint32_t in[5], uint32_t out[3], const Ram& ram)
{
    ++fig_.commands;
    out[1] = out[2] = 0;
    // erase() and copy() replace this only on success, so a rejected one costs the short command
    // time.
    sim::Time t = kCommandTime;
    switch (in[0]) {
        case iap_prepare:
            if (!sectors_valid(in[1], in[2])) {
                out[0] = iap_invalid_sector;
                break;
            }
            // Adds to earlier marks, so several prepares can build up a set of ranges before one
            // erase or copy.
            for (uint32_t s = in[1]; s <= in[2]; ++s)
                prepared_ |= 1u << s;
            out[0] = iap_success;
            break;
        case iap_copy:
            out[0] = copy(in[1], in[2], in[3], ram, &t);
            break;
        case iap_erase:
            out[0] = erase(in[1], in[2], &t);
            break;
        case iap_blank_check:
            out[0] = blank_check(in[1], in[2], out);
            break;
        case iap_read_part_id:
            out[0] = iap_success;
            out[1] = kPartIdLpc2138;
            break;
        case iap_read_boot_version:
            out[0] = iap_success;
            out[1] = kBootVersion;
            break;
        case iap_compare:
            out[0] = compare(in[1], in[2], in[3], ram, out);
            break;
        default:
            out[0] = iap_invalid_command;
            break;
    }
    return t;
}

}  // namespace emu
