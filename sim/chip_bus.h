// What every peripheral of the chip model shares: the chip's virtual time,
// its activity count and its first fault, and the helpers for register
// writes and durations.
//
// Each peripheral (chip_sysctl.h, chip_pins.h, chip_uart.h, chip_spi.h,
// chip_rtc.h, chip_wdt.h, chip_vic.h) holds its own registers, named by
// their offsets from its block's base, and answers read() and write() with
// an offset. Its read() and write() return false for an offset it does not
// know; the dispatcher in chip.cpp turns that into the chip's fault. The
// dispatcher also wires the peripherals to each other and to the devices.
#pragma once

#include <cstdint>
#include <string>

#include "sim/time.h"

namespace sim::periph {

// Every peripheral block on the VPB bus spans 16 KiB.
constexpr uint32_t kVpbBlockMask = ~uint32_t{0x3FFF};

struct Bus {
    Time now = 0;
    // Grows whenever something the firmware could read may have changed
    // (Chip::activity()).
    uint64_t activity = 1;
    // The part of `activity` that SPI0's data transfers alone make: they change
    // no interrupt source but S0SPINT's flag.
    uint64_t spi_activity = 0;
    // The first fault, with the time it happened; empty while there is none.
    std::string fault;

    void set_fault(const std::string& what)
    {
        if (fault.empty())
            fault = what + " at t=" + std::to_string(to_seconds(now)) + " s";
    }
};

// The register `old` after a write of `v` to the byte lanes `mask` selects.
constexpr uint32_t merge(uint32_t old, uint32_t v, uint32_t mask)
{
    return (old & ~mask) | (v & mask);
}

// "0x%08X" of `v`, for fault messages.
std::string hex(uint32_t v);

// How long `cycles` clocks of `hz` take; kNever at 0 Hz.
Time picos_for(uint64_t cycles, uint32_t hz);

// picos_for() of the last question asked again: the same few durations
// (a register access, an SPI byte) are asked for over and over.
struct DurationMemo {
    uint64_t cycles = 0;
    uint32_t hz = 0;
    Time picos = 0;
    Time of(uint64_t c, uint32_t h)
    {
        if (c != cycles || h != hz || hz == 0) {
            cycles = c;
            hz = h;
            picos = picos_for(c, h);
        }
        return picos;
    }
};

}  // namespace sim::periph
