// The chip's on-chip flash and its IAP commands, as the LPC2138 has them.
//
// Sectors: 0-7 of 4 KiB (0x00000-0x07FFF), 8-21 of 32 KiB (to 0x77FFF),
// 22-26 of 4 KiB (to 0x7CFFF); the boot loader's 12 KiB above are not
// user flash. Erased flash reads 0xFF; programming only turns bits from 1
// to 0 (a copy over flash that is not erased leaves the AND of both).
// Prepare must precede every erase and copy of a sector; a successful
// erase or copy protects every sector again. Copies take 256, 512, 1024 or
// 4096 bytes to a 256-byte boundary from a word-aligned RAM address.
//
// Each command takes virtual time (erase 400 ms a sector, copy 1 ms per
// 512 bytes, the rest a few microseconds). A power cut armed at the N-th
// erase or copy strikes after `byte` bytes of it: the bytes before are
// done, that byte is half done (an erase leaves some of its bits 1, a copy
// programs only some of its 0 bits), the rest untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/time.h"

namespace emu {

constexpr uint32_t kUserFlashSize = 0x7D000;  // 500 KiB below the boot loader
constexpr unsigned kFlashSectors = 27;
constexpr uint32_t kPartIdLpc2138 = 0x0002FF25;

struct FlashFault {
    uint64_t op = 0;    // the erase or copy it strikes (1 = the first); 0: none
    int64_t byte = -1;  // bytes of it done before the cut; -1: halfway
};
// "power-cut@N" or "power-cut@N:BYTE" -> the fault; false with a message.
bool parse_flash_fault(const std::string& text, FlashFault* out, std::string* error);

struct FlashFigures {
    uint64_t erases = 0;  // erase commands that changed the flash (cut ones included)
    uint64_t copies = 0;
    uint64_t commands = 0;  // every IAP call
    bool power_cut = false;
};

class Flash {
public:
    explicit Flash(std::vector<uint8_t>* bytes) : bytes_(*bytes) {}
    void arm(const FlashFault& f) { fault_ = f; }

    // Reads and writes of RAM for the commands' RAM operands (false when
    // the range is not RAM).
    struct Ram {
        std::function<bool(uint32_t addr, uint8_t* out, uint32_t n)> read;
        std::function<bool(uint32_t addr, const uint8_t* in, uint32_t n)> write;
    };
    // Runs the command table `in` (five words), fills `out` (three words)
    // and says how much virtual time it took. After a power cut the flash
    // holds what the cut left and power_cut() is true.
    sim::Time command(const uint32_t in[5], uint32_t out[3], const Ram& ram);
    const FlashFigures& figures() const { return fig_; }
    bool power_cut() const { return fig_.power_cut; }
    // The lowest and highest changed address since the last call (for the
    // emulator's translated-code cache); false when nothing changed.
    bool take_changed(uint32_t* begin, uint32_t* end);

    static bool sector_range(uint32_t sector, uint32_t* start, uint32_t* size);

private:
    bool sectors_valid(uint32_t start, uint32_t end) const;
    bool prepared(uint32_t start, uint32_t end) const;
    bool cut_now(uint64_t op_bytes, uint64_t* done);
    void changed(uint32_t begin, uint32_t end);
    uint32_t erase(uint32_t start, uint32_t end, sim::Time* t);
    uint32_t copy(uint32_t dst, uint32_t src, uint32_t n, const Ram& ram, sim::Time* t);
    uint32_t blank_check(uint32_t start, uint32_t end, uint32_t out[3]);
    uint32_t compare(uint32_t a, uint32_t b, uint32_t n, const Ram& ram, uint32_t out[3]);
    bool read_any(uint32_t addr, uint8_t* out, uint32_t n, const Ram& ram) const;

    std::vector<uint8_t>& bytes_;
    uint32_t prepared_ = 0;  // one bit per sector
    FlashFault fault_;
    uint64_t ops_ = 0;  // erases and copies begun
    FlashFigures fig_;
    uint32_t changed_begin_ = UINT32_MAX, changed_end_ = 0;
};

}  // namespace emu
