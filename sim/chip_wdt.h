// The watchdog: once enabled and fed (0xAA, 0x55), it counts WDTC down at
// PCLK / 4; at zero it sets WDTOF and WDINT and, with WDRESET, resets the
// chip. Power-down stops PCLK, and the count with it.
#pragma once

#include <cstdint>

#include "sim/chip_bus.h"

namespace sim::periph {

struct Wdt {
    static constexpr uint32_t kBase = 0xE0000000;
    // Register offsets from kBase.
    static constexpr uint32_t kWDMOD = 0x00;
    static constexpr uint32_t kWDTC = 0x04;
    static constexpr uint32_t kWDFEED = 0x08;
    static constexpr uint32_t kWDTV = 0x0C;

    static constexpr uint32_t kWdmodEnable = 1, kWdmodReset = 2, kWdmodTimeOut = 4, kWdmodInterrupt = 8;
    static constexpr uint32_t kMinTimeout = 0xFF;  // WDTC never holds less

    uint32_t wdmod = 0, wdtc = kMinTimeout;
    int feed = 0;
    bool running = false, reset_due = false;
    Time deadline = kNever;

    // Every register back to its reset value.
    void reset() { *this = Wdt{}; }

    // When the count reaches zero (kNever: it is not counting).
    Time next_event(bool asleep) const { return running && !asleep ? deadline : kNever; }
    void timeout(Bus& bus);
    // The chip slept for `d`: the count did not move.
    void hold_for(Time d)
    {
        if (running && deadline != kNever)
            deadline += d;
    }
    bool interrupt() const { return (wdmod & kWdmodInterrupt) != 0; }

    bool read(uint32_t off, uint32_t* v, uint32_t pclk, Bus& bus) const;
    bool write(uint32_t off, uint32_t v, uint32_t mask, uint32_t pclk, Time now);

private:
    void feed_byte(uint32_t v, uint32_t pclk, Time now);
};

}  // namespace sim::periph
