// The vectored interrupt controller: which sources are enabled and which are
// FIQs, sixteen prioritised vector slots, the default vector, and the stack
// of slots in service (a VICVectAddr read takes the interrupt, a write ends
// it). The sources' raw states come from the dispatcher, which knows which
// peripheral sits on which channel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/chip_bus.h"

namespace sim::periph {

// The raised interrupt sources among `want`, one bit per VIC channel
// (software interrupts aside).
struct VicSources {
    virtual uint32_t raised(uint32_t want) const = 0;

protected:
    ~VicSources() = default;
};

struct Vic {
    static constexpr uint32_t kBase = 0xFFFFF000;
    // Register offsets from kBase.
    static constexpr uint32_t kIRQStatus = 0x000;
    static constexpr uint32_t kFIQStatus = 0x004;
    static constexpr uint32_t kRawIntr = 0x008;
    static constexpr uint32_t kIntSelect = 0x00C;
    static constexpr uint32_t kIntEnable = 0x010;
    static constexpr uint32_t kIntEnClr = 0x014;
    static constexpr uint32_t kSoftInt = 0x018;
    static constexpr uint32_t kSoftIntClear = 0x01C;
    static constexpr uint32_t kProtection = 0x020;
    static constexpr uint32_t kVectAddr = 0x030;
    static constexpr uint32_t kDefVectAddr = 0x034;
    static constexpr uint32_t kVectAddr0 = 0x100;  // VICVectAddr0..15
    static constexpr uint32_t kVectCntl0 = 0x200;  // VICVectCntl0..15
    static constexpr unsigned kVectorSlots = 16;

    // Channels of the sources the board uses.
    static constexpr unsigned kChanWdt = 0, kChanUart0 = 6, kChanUart1 = 7, kChanSpi0 = 10, kChanRtc = 13,
                              kChanEint0 = 14;

    uint32_t int_select = 0, int_enable = 0, soft_int = 0, protection = 0, def_vect_addr = 0;
    std::array<uint32_t, kVectorSlots> vect_addr{}, vect_cntl{};
    std::vector<unsigned> in_service;  // slots being served; kVectorSlots = the default vector

    // Every register back to its reset value.
    void reset();

    bool enabled(unsigned chan) const { return ((int_enable >> chan) & 1) != 0; }
    uint32_t raw(const VicSources& src, uint32_t want = 0xFFFFFFFFu) const
    {
        return (soft_int | src.raised(want)) & want;
    }
    uint32_t irq_status(const VicSources& src) const;
    uint32_t fiq_status(const VicSources& src) const;
    // The highest-priority vectored slot that may interrupt now (kVectorSlots: none).
    unsigned active_slot(const VicSources& src) const;

    bool read(uint32_t off, uint32_t* v, Bus& bus, const VicSources& src);
    bool write(uint32_t off, uint32_t v, uint32_t mask);
};

}  // namespace sim::periph
