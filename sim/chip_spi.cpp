// SPI0, the master side of the card's SPI bus.
#include "sim/chip_spi.h"

#include "sim/chip_pins.h"

namespace sim::periph {

// `done` keeps its old value, which next_event() ignores while busy is false.
void Spi::reset()
{
    spcr = spccr = spint = rx = 0;
    spif = wcol = spif_seen = busy = false;
}

void Spi::write_data(uint32_t v, uint32_t pclk, Bus& bus, SdCard& card, const Pins& pins)
{
    // Completes the clearing sequence begun by read_status(). It comes before the busy test so
    // that a collision caused by this very write stays recorded.
    if (spif_seen)
        spif = wcol = spif_seen = false;
    // The new byte is dropped, and the exchange under way goes on with its own data and end time.
    if (busy) {
        wcol = true;
        return;
    }
    if ((spcr & kSpcrMaster) == 0) {
        bus.set_fault("S0SPDR written while SPI0 is no master (S0SPCR=" + hex(spcr) + ")");
        return;
    }
    // Without the pins connected the card sees nothing and 0xFF is received, but the transfer
    // still takes its full time.
    uint8_t miso = 0xFF;
    // The select line is active low, hence the negation.
    if (pins.spi_selected())
        miso = card.exchange(v & 0xFF, !pins.card_select_level());
    rx = miso;
    // The answer is already in rx, but SPIF waits for finish_byte(). With S0SPCCR at 8 that is 64
    // PCLK cycles away.
    busy = true;
    // Eight SCK periods; S0SPCCR below 8 counts as 8.
    done = bus.now + byte_time.of(8ull * (spccr < 8 ? 8 : spccr), pclk);
}

uint32_t Spi::read_status(Bus& bus)
{
    // Only a read that shows SPIF arms the clearing. One that shows WCOL alone leaves it set
    // through the next data access.
    if (spif) {
        spif_seen = true;
        ++bus.activity;
        ++bus.spi_activity;
    }
    return (spif ? kSpsrSpif : 0) | (wcol ? kSpsrWcol : 0);
}

uint32_t Spi::read_data(Bus& bus)
{
    if (spif_seen) {
        spif = wcol = spif_seen = false;
        ++bus.activity;
        ++bus.spi_activity;
    }
    return rx;
}

bool Spi::quiet_read_status(uint32_t* v) const
{
    if (spif)
        return false;
    *v = wcol ? kSpsrWcol : 0;
    return true;
}

void Spi::finish_byte(Bus& bus)
{
    busy = false;
    spif = true;
    // This flag is separate from SPIF: reading the data does not clear it, only a one written to
    // S0SPINT does.
    if (spcr & kSpcrInterrupt)
        spint |= 1;
    ++bus.activity;
    ++bus.spi_activity;
}

bool Spi::read(uint32_t off, uint32_t* v, Bus& bus)
{
    switch (off) {
        case kSPCR:
            *v = spcr;
            return true;
        case kSPSR:
            *v = read_status(bus);
            return true;
        case kSPDR:
            *v = read_data(bus);
            return true;
        case kSPCCR:
            *v = spccr;
            return true;
        case kSPINT:
            *v = spint;
            return true;
        default:
            return false;
    }
}

bool Spi::write(uint32_t off, uint32_t v, uint32_t mask, uint32_t pclk, Bus& bus, SdCard& card, const Pins& pins)
{
    switch (off) {
        case kSPCR:
            spcr = merge(spcr, v, mask) & 0xF8;
            return true;
        case kSPDR:
            write_data(v & 0xFF, pclk, bus, card, pins);
            return true;
        case kSPCCR:
            spccr = merge(spccr, v, mask) & 0xFF;
            return true;
        case kSPINT:
            spint &= ~(v & 1);
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
