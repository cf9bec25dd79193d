// The watchdog timer.
#include "sim/chip_wdt.h"

namespace sim::periph {

void Wdt::feed_byte(uint32_t v, uint32_t pclk, Time now)
{
    // A repeated 0xAA keeps the sequence armed, so 0xAA, 0xAA, 0x55 still feeds. Any other byte in
    // between disarms it.
    if (v == 0xAA) {
        feed = 1;
        return;
    }
    // The enable bit is checked when the pair completes: a pair finished before WDEN is set starts
    // nothing and has to be sent again.
    if (v == 0x55 && feed == 1 && (wdmod & kWdmodEnable)) {
        running = true;
        // Widened first because wdtc * 4 can pass 32 bits. The minimum of 255 gives 1020 PCLK
        // ticks.
        deadline = now + picos_for(uint64_t{wdtc} * 4, pclk);
    }
    feed = 0;
}

void Wdt::timeout(Bus& bus)
{
    // The count stays stopped until another full feed. The reset is only requested through
    // reset_due.
    running = false;
    deadline = kNever;
    wdmod |= kWdmodTimeOut | kWdmodInterrupt;
    if (wdmod & kWdmodReset)
        reset_due = true;
    ++bus.activity;
}

bool Wdt::read(uint32_t off, uint32_t* v, uint32_t pclk, Bus& bus) const
{
    switch (off) {
        case kWDMOD:
            *v = wdmod;
            return true;
        case kWDTC:
            *v = wdtc;
            return true;
        case kWDTV:
            ++bus.activity;
            // The remaining picoseconds times PCLK need 128 bits: a minute at 15 MHz is about
            // 9e20, beyond the 64-bit limit of about 1.8e19.
            if (!running)
                *v = wdtc;
            else
                *v = static_cast<uint32_t>(static_cast<unsigned __int128>(deadline - bus.now) * pclk / 4 /
                                           kPicosPerSecond);
            return true;
        default:
            return false;
    }
}

bool Wdt::write(uint32_t off, uint32_t v, uint32_t mask, uint32_t pclk, Time now)
{
    switch (off) {
        // Writing 0 to WDTOF clears it, writing 1 leaves it as it was. WDINT is not changed by a
        // write.
        case kWDMOD:
            // WDEN and WDRESET can only be set; a reset clears them.
            wdmod = (wdmod | (v & (kWdmodEnable | kWdmodReset))) & ~((v & kWdmodTimeOut) ? 0u : kWdmodTimeOut);
            return true;
        case kWDTC: {
            uint32_t t = merge(wdtc, v, mask);
            // A running count keeps its deadline; the new value is used from the next feed.
            wdtc = t < kMinTimeout ? kMinTimeout : t;
            return true;
        }
        case kWDFEED:
            feed_byte(v & 0xFF, pclk, now);
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
