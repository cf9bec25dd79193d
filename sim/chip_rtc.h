// The real-time clock: its own 32 kHz oscillator, so a chip reset leaves it
// alone. It counts seconds into the time fields while CCR enables it, and
// raises its interrupt flags (ILR) on the increments CIIR selects and on an
// alarm match (the fields AMR does not mask). Its 32.768 kHz crystal is a
// part of the board: one that never starts leaves the counter standing.
#pragma once

#include <cstdint>

#include "sim/chip_bus.h"

namespace sim::periph {

struct RtcTime {
    uint32_t sec = 0, min = 0, hour = 0, dom = 0, dow = 0, doy = 0, month = 0, year = 0;
    // The fields in CIIR's and AMR's bit order.
    uint32_t field(unsigned i) const
    {
        const uint32_t f[8] = {sec, min, hour, dom, dow, doy, month, year};
        return f[i];
    }
};

struct Rtc {
    static constexpr uint32_t kBase = 0xE0024000;
    // Register offsets from kBase.
    static constexpr uint32_t kILR = 0x00;
    static constexpr uint32_t kCTC = 0x04;
    static constexpr uint32_t kCCR = 0x08;
    static constexpr uint32_t kCIIR = 0x0C;
    static constexpr uint32_t kAMR = 0x10;
    static constexpr uint32_t kCTIME0 = 0x14;
    static constexpr uint32_t kCTIME1 = 0x18;
    static constexpr uint32_t kCTIME2 = 0x1C;
    static constexpr uint32_t kSEC = 0x20;
    static constexpr uint32_t kMIN = 0x24;
    static constexpr uint32_t kHOUR = 0x28;
    static constexpr uint32_t kDOM = 0x2C;
    static constexpr uint32_t kDOW = 0x30;
    static constexpr uint32_t kDOY = 0x34;
    static constexpr uint32_t kMONTH = 0x38;
    static constexpr uint32_t kYEAR = 0x3C;
    static constexpr uint32_t kALSEC = 0x60;
    static constexpr uint32_t kALMIN = 0x64;
    static constexpr uint32_t kALHOUR = 0x68;
    static constexpr uint32_t kALDOM = 0x6C;
    static constexpr uint32_t kALDOW = 0x70;
    static constexpr uint32_t kALDOY = 0x74;
    static constexpr uint32_t kALMON = 0x78;
    static constexpr uint32_t kALYEAR = 0x7C;
    static constexpr uint32_t kPREINT = 0x80;
    static constexpr uint32_t kPREFRAC = 0x84;

    RtcTime time, alarm;
    uint32_t ilr = 0, ccr = 0, ciir = 0, amr = 0, preint = 0, prefrac = 0;
    Time next_tick = kNever;
    // Left of the current second while the clock is stopped.
    Time remaining = kPicosPerSecond;

    // The 32 kHz oscillator runs (its crystal started).
    bool crystal = true;

    // CLKEN set, the clock source the 32 kHz oscillator, and that oscillator running.
    bool counting() const { return crystal && (ccr & 0x11) == 0x11; }
    // The second that fell due at next_tick.
    void tick(Bus& bus);
    // When the clock next raises an interrupt flag, by counting ahead.
    Time next_interrupt(Time now) const;
    bool interrupt() const { return (ilr & 3) != 0; }
    // The crystal starts running, or stops, at `now`.
    void set_crystal(bool runs, Time now);

    bool read(uint32_t off, uint32_t* v, Bus& bus);
    // A write of fewer than four bytes keeps the other bytes of the
    // register, but for ILR, where only the ones written clear flags.
    bool write(uint32_t off, uint32_t v, uint32_t mask, Bus& bus);

private:
    void set_ccr(uint32_t v, Time now);
};

}  // namespace sim::periph
