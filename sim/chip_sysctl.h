// System control block: the memory accelerator (MAM), the PLL and the
// processor and peripheral clocks it gives, power control (PCON, PCONP),
// the VPB divider and the external interrupt inputs (EXTINT, INTWAKE,
// EXTMODE, EXTPOLAR). Which pin feeds an external interrupt is the pin
// connect block's business (chip_pins.h).
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip_bus.h"
#include "sim/energy.h"

namespace sim::periph {

struct Pins;

struct SysCtl {
    static constexpr uint32_t kBase = 0xE01FC000;
    // Register offsets from kBase.
    static constexpr uint32_t kMAMCR = 0x000;
    static constexpr uint32_t kMAMTIM = 0x004;
    static constexpr uint32_t kMEMMAP = 0x040;
    static constexpr uint32_t kPLLCON = 0x080;
    static constexpr uint32_t kPLLCFG = 0x084;
    static constexpr uint32_t kPLLSTAT = 0x088;
    static constexpr uint32_t kPLLFEED = 0x08C;
    static constexpr uint32_t kPCON = 0x0C0;
    static constexpr uint32_t kPCONP = 0x0C4;
    static constexpr uint32_t kVPBDIV = 0x100;
    static constexpr uint32_t kEXTINT = 0x140;
    static constexpr uint32_t kINTWAKE = 0x144;
    static constexpr uint32_t kEXTMODE = 0x148;
    static constexpr uint32_t kEXTPOLAR = 0x14C;

    static constexpr uint32_t kPllstatPlle = 1u << 8, kPllstatPllc = 1u << 9, kPllstatPlock = 1u << 10;
    static constexpr uint32_t kPconIdle = 1u << 0, kPconPowerDown = 1u << 1;
    static constexpr uint32_t kPconpUart0 = 1u << 3;  // UART1's bit is the next one
    // Every peripheral that has a PCONP bit is powered at reset.
    static constexpr uint32_t kPconpReset = 0x1817BE;
    static constexpr uint32_t kIntwakeRtc = 1u << 15;
    static constexpr unsigned kEints = 4;

    uint32_t mamcr = 0, mamtim = 7, vpbdiv = 0, pcon = 0, pconp = kPconpReset;
    uint32_t intwake = 0, extmode = 0, extpolar = 0, eint_latched = 0;
    // Each EINT input's last active state (-1: no pin connected to it).
    std::array<int, kEints> eint_level{{-1, -1, -1, -1}};
    uint32_t pllcon = 0, pllcfg = 0, pll_active_con = 0, pll_active_cfg = 0;
    Time pll_lock_time = kNever;
    bool pll_locked = false;
    int pll_feed = 0;
    bool asleep = false;  // powered down by PCON
    bool idle = false;    // PCON bit 0: the core stopped until an enabled interrupt
    // The microcontroller's running, idle and power-down time for the energy
    // account; a chip reset keeps it.
    McuPowerClock power_clock;
    // CCLK as the PLL's state gives it, kept up to date by clock_changed()
    // at every change of that state (every access asks for it).
    uint32_t cclk_hz = kCrystalHz;

    // Every register back to its reset value.
    void reset(Time now)
    {
        const McuPowerClock kept = power_clock;
        *this = SysCtl{};
        power_clock = kept;
        power_changed(now);
    }

    bool connected() const { return (pll_active_con & 3) == 3 && pll_locked; }
    void clock_changed(Time now);
    // The power state, clock and PCONP from `now` on, to the account.
    void power_changed(Time now)
    {
        power_clock.change(now,
                           asleep ? McuPowerClock::power_down
                           : idle ? McuPowerClock::idle
                                  : McuPowerClock::running,
                           cclk_hz, pconp);
    }
    uint32_t cclk() const { return cclk_hz; }
    uint32_t pclk() const;
    // UART `n` takes bytes: the chip is awake and PCONP powers it.
    bool uart_clocked(unsigned n) const { return !asleep && (pconp & (kPconpUart0 << n)) != 0; }

    // When the PLL locks (kNever: it is locked or off).
    Time pll_event() const { return pll_locked ? kNever : pll_lock_time; }
    void lock_pll(Bus& bus);
    // A wake-up event ended power-down.
    void wake(Time now)
    {
        asleep = false;
        pcon = 0;
        power_changed(now);
    }
    // An enabled interrupt source ended idle mode.
    void end_idle(Time now)
    {
        idle = false;
        pcon &= ~1u;
        power_changed(now);
    }

    // EINTn's pin level as its polarity counts it: 1 active, 0 inactive,
    // -1 no pin connected to it.
    int eint_active(unsigned n, Time t, const Pins& pins) const;
    // Latches the flags of the inputs that are active (level mode) or have
    // just become active (edge mode).
    void update_eints(Time t, const Pins& pins);
    uint32_t extint_flags() const { return eint_latched & 0xF; }

    bool read(uint32_t off, uint32_t* v) const;
    bool write(uint32_t off, uint32_t v, uint32_t mask, Bus& bus, const Pins& pins);

private:
    void pll_feed_byte(uint32_t v, Time now);
};

}  // namespace sim::periph
