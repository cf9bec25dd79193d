// SPI0 as a master: one byte at a time exchanged with the SD card, taking
// eight SCK periods of PCLK / S0SPCCR. SPIF is cleared by reading S0SPSR,
// then touching S0SPDR; a write while a byte is under way sets WCOL.
#pragma once

#include <cstdint>

#include "sim/chip_bus.h"
#include "sim/sdcard.h"

namespace sim::periph {

struct Pins;

struct Spi {
    static constexpr uint32_t kBase = 0xE0020000;
    // Register offsets from kBase.
    static constexpr uint32_t kSPCR = 0x00;
    static constexpr uint32_t kSPSR = 0x04;
    static constexpr uint32_t kSPDR = 0x08;
    static constexpr uint32_t kSPCCR = 0x0C;
    static constexpr uint32_t kSPINT = 0x1C;

    static constexpr uint32_t kSpcrMaster = 0x20, kSpcrInterrupt = 0x80;
    static constexpr uint32_t kSpsrSpif = 0x80, kSpsrWcol = 0x40;

    uint32_t spcr = 0, spccr = 0, spint = 0, rx = 0;
    bool spif = false, wcol = false, spif_seen = false, busy = false;
    Time done = 0;
    DurationMemo byte_time;

    // Every register back to its reset value.
    void reset();

    // Starts the exchange of `v` with the card, when the pins connect it.
    void write_data(uint32_t v, uint32_t pclk, Bus& bus, SdCard& card, const Pins& pins);
    uint32_t read_status(Bus& bus);
    uint32_t read_data(Bus& bus);
    // S0SPSR when reading it changes nothing (SPIF clear); false otherwise.
    bool quiet_read_status(uint32_t* v) const;
    // The byte under way is done.
    void finish_byte(Bus& bus);
    Time next_event() const { return busy ? done : kNever; }
    bool interrupt() const { return (spint & 1) != 0; }

    bool read(uint32_t off, uint32_t* v, Bus& bus);
    bool write(uint32_t off, uint32_t v, uint32_t mask, uint32_t pclk, Bus& bus, SdCard& card, const Pins& pins);
};

}  // namespace sim::periph
