// System control: clocks, PLL, power and the external interrupt inputs.
#include "sim/chip_sysctl.h"

#include "sim/chip.h"
#include "sim/chip_pins.h"

namespace sim::periph {

void SysCtl::clock_changed(Time now)
{
    // The low five bits of the configuration hold the multiplier less one, so 0x24 gives five
    // times the crystal. cclk_hz must be set before power_changed(), which passes it to the energy
    // account.
    cclk_hz = connected() ? kCrystalHz * ((pll_active_cfg & 0x1F) + 1) : kCrystalHz;
    power_changed(now);
}

// Both 0, the reset value, and 3 give a quarter of CCLK.
uint32_t SysCtl::pclk() const
{
    switch (vpbdiv & 3) {
        case 1:
            return cclk();
        case 2:
            return cclk() / 2;
        default:
            return cclk() / 4;
    }
}

// If the connect bit was fed before the lock, connected() becomes true here, so the clock has to
// be worked out again.
void SysCtl::lock_pll(Bus& bus)
{
    pll_locked = true;
    clock_changed(bus.now);
    ++bus.activity;
}

// A valid feed (0xAA, then 0x55) makes PLLCON and PLLCFG take effect; a new
// configuration must lock before the PLL can be connected.
void SysCtl::pll_feed_byte(uint32_t v, Time now)
{
    // A repeated 0xAA keeps the sequence armed. Any other byte that does not complete it starts it
    // over.
    if (v == 0xAA) {
        pll_feed = 1;
        return;
    }
    if (v == 0x55 && pll_feed == 1) {
        // The old values decide whether a new lock is needed. Feeding PLLCON 1 and later 3 with
        // the same PLLCFG keeps the lock and just connects the PLL.
        uint32_t old_con = pll_active_con, old_cfg = pll_active_cfg;
        pll_active_con = pllcon & 3;
        pll_active_cfg = pllcfg & 0x7F;
        if ((pll_active_con & 1) == 0) {
            pll_locked = false;
            pll_lock_time = kNever;
        } else if ((old_con & 1) == 0 || old_cfg != pll_active_cfg) {
            // Dropping the lock makes connected() false, so CCLK falls back to the crystal until
            // lock_pll() runs.
            pll_locked = false;
            pll_lock_time = now + Chip::kPllLockTime;
        }
        clock_changed(now);
    }
    pll_feed = 0;
}

int SysCtl::eint_active(unsigned n, Time t, const Pins& pins) const
{
    int level = pins.eint_pin(n, t);
    if (level < 0)
        return -1;
    bool high_active = (extpolar >> n) & 1;
    // A clear polarity bit means active low: level 0 then returns 1, and level 1 returns 0.
    return (level != 0) == high_active ? 1 : 0;
}

// Must be called after pin levels change, since an edge is found only by comparing with the state
// stored by the previous call.
void SysCtl::update_eints(Time t, const Pins& pins)
{
    for (unsigned n = 0; n < kEints; ++n) {
        int a = eint_active(n, t, pins);
        bool level_mode = ((extmode >> n) & 1) == 0;
        // Edge mode needs a previous state of exactly 0, so an input that goes from unconnected
        // (-1) straight to active does not count as an edge. Level mode latches on every call
        // while the input is active.
        if (a == 1 && (level_mode || eint_level[n] == 0))
            eint_latched |= 1u << n;
        eint_level[n] = a;
    }
}

bool SysCtl::read(uint32_t off, uint32_t* v) const
{
    switch (off) {
        case kMAMCR:
            *v = mamcr;
            return true;
        case kMAMTIM:
            *v = mamtim;
            return true;
        case kPLLCON:
            *v = pllcon;
            return true;
        case kPLLCFG:
            *v = pllcfg;
            return true;
        // Shows the configuration in effect, not what was last written to PLLCON and PLLCFG.
        // Before a valid feed the two can differ.
        case kPLLSTAT:
            *v = pll_active_cfg | ((pll_active_con & 1) ? kPllstatPlle : 0) | (connected() ? kPllstatPllc : 0) |
                 (pll_locked ? kPllstatPlock : 0);
            return true;
        case kPCON:
            *v = pcon;
            return true;
        case kPCONP:
            *v = pconp;
            return true;
        case kVPBDIV:
            *v = vpbdiv;
            return true;
        case kEXTINT:
            *v = extint_flags();
            return true;
        case kINTWAKE:
            *v = intwake;
            return true;
        case kEXTMODE:
            *v = extmode;
            return true;
        case kEXTPOLAR:
            *v = extpolar;
            return true;
        default:
            return false;
    }
}

bool SysCtl::write(uint32_t off, uint32_t v, uint32_t mask, Bus& bus, const Pins& pins)
{
    switch (off) {
        case kMAMCR:
            mamcr = merge(mamcr, v, mask) & 3;
            return true;
        case kMAMTIM:
            mamtim = merge(mamtim, v, mask) & 7;
            return true;
        // The offset is a known one, so the write counts as handled and the problem is reported
        // through the bus fault.
        case kMEMMAP:
            bus.set_fault("MEMMAP is not remapped on this board (write of " + hex(v) + ")");
            return true;
        case kPLLCON:
            pllcon = merge(pllcon, v, mask) & 3;
            return true;
        case kPLLCFG:
            pllcfg = merge(pllcfg, v, mask) & 0x7F;
            return true;
        case kPLLFEED:
            pll_feed_byte(v & 0xFF, bus.now);
            return true;
        case kPCON:
            pcon = merge(pcon, v, mask) & (kPconIdle | kPconPowerDown);
            // Idle needs bit 0 alone. With both bits written, the power-down branch below is
            // taken.
            if (pcon == kPconIdle) {
                // Idle: the core stops; the peripherals run on.
                idle = true;
                power_changed(bus.now);
                return true;
            }
            if (pcon & kPconPowerDown) {
                // Power-down stops the oscillator: the PLL is off and disconnected
                // until the firmware sets it up again.
                asleep = true;
                // PLLCFG and its active copy survive, so after waking the firmware must set PLLCON
                // again, feed it and wait for a new lock.
                pllcon = pll_active_con = 0;
                pll_locked = false;
                pll_lock_time = kNever;
                // Called after asleep is set, so the energy account gets the power-down state
                // together with the crystal clock.
                clock_changed(bus.now);
            }
            return true;
        case kPCONP:
            pconp = merge(pconp, v, mask) & kPconpReset;
            power_changed(bus.now);
            return true;
        case kVPBDIV:
            vpbdiv = merge(vpbdiv, v, mask) & 3;
            return true;
        case kEXTINT:
            eint_latched &= ~(v & 0xF);
            // A level-mode input that is still active latches again at once, so its flag goes away
            // only when the pin is inactive. In edge mode the stored state is already 1 and the
            // flag stays clear.
            update_eints(bus.now, pins);
            return true;
        case kINTWAKE:
            intwake = merge(intwake, v, mask) & 0xC02F;
            return true;
        case kEXTMODE:
            extmode = merge(extmode, v, mask) & 0xF;
            return true;
        case kEXTPOLAR:
            extpolar = merge(extpolar, v, mask) & 0xF;
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
