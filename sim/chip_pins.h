// The pin connect block (PINSEL0..2) and the two GPIO ports, wired to the
// board: the LEDs, the power switches of the receiver and the radio module,
// the card-select line, and the inputs (trigger, logging enable, radio link,
// flow control). Every level the devices or the timeline see is brought up
// to date by update().
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip_bus.h"
#include "sim/devices.h"
#include "sim/sdcard.h"

namespace sim::periph {

struct Pins {
    static constexpr uint32_t kPinselBase = 0xE002C000;
    // Register offsets from kPinselBase.
    static constexpr uint32_t kPINSEL0 = 0x00;
    static constexpr uint32_t kPINSEL1 = 0x04;
    static constexpr uint32_t kPINSEL2 = 0x14;

    static constexpr uint32_t kGpioBase = 0xE0028000;
    // Register offsets from kGpioBase.
    static constexpr uint32_t kIO0PIN = 0x00;
    static constexpr uint32_t kIO0SET = 0x04;
    static constexpr uint32_t kIO0DIR = 0x08;
    static constexpr uint32_t kIO0CLR = 0x0C;
    static constexpr uint32_t kIO1PIN = 0x10;
    static constexpr uint32_t kIO1SET = 0x14;
    static constexpr uint32_t kIO1DIR = 0x18;
    static constexpr uint32_t kIO1CLR = 0x1C;

    // Board pins (see board/board.h): port 0, then port 1.
    static constexpr unsigned kPinTrigger = 3, kPinCardSelect = 7, kPinFlow = 11, kPinStat2 = 15, kPinLogEnable = 16,
                              kPinStat1 = 17, kPinLink = 20, kPinGpsPower = 30;
    static constexpr unsigned kP1RadioPower = 16, kP1Stat0 = 20;

    Pins(SdCard& c, GpsReceiver& g, RadioModule& r, Inputs& i, Timeline& t)
        : card(c), gps(g), radio(r), inputs(i), timeline(t)
    {
        recorded.fill(-1);
    }

    SdCard& card;
    GpsReceiver& gps;
    RadioModule& radio;
    Inputs& inputs;
    Timeline& timeline;

    uint32_t pinsel0 = 0, pinsel1 = 0, pinsel2 = 0;
    uint32_t io0_latch = 0, io0_dir = 0, io1_latch = 0, io1_dir = 0;
    // Each signal's level as the timeline has it last (-1: not yet recorded).
    std::array<int, static_cast<size_t>(Timeline::Signal::count)> recorded{};
    bool gps_powered = false, radio_powered = false;

    // The registers back to their reset value; what the devices and the
    // timeline were told stays.
    void reset();

    bool eint0_selected() const { return (pinsel1 & 3) == 1; }  // P0.16
    bool eint1_selected() const { return ((pinsel0 >> 6) & 3) == 3; }
    bool eint3_selected() const { return ((pinsel1 >> 8) & 3) == 3; }
    // SCK0, MISO0 and MOSI0 all connected to SPI0.
    bool spi_selected() const
    {
        return ((pinsel0 >> 8) & 3) == 1 && ((pinsel0 >> 10) & 3) == 1 && ((pinsel0 >> 12) & 3) == 1;
    }
    // Level of a port pin: the latch while it is an output, else `undriven`.
    static bool out_level(uint32_t latch, uint32_t dir, unsigned bit, bool undriven)
    {
        return ((dir >> bit) & 1) ? ((latch >> bit) & 1) != 0 : undriven;
    }
    // The card's pull-up holds the line high while the pin is an input.
    bool card_select_level() const { return out_level(io0_latch, io0_dir, kPinCardSelect, card.present()); }
    uint32_t io0_pins(Time t) const;
    uint32_t io1_pins() const { return io1_latch & io1_dir; }
    // The level of the pin connected to EINTn (-1: none is).
    int eint_pin(unsigned n, Time t) const;

    // Tells the devices and the timeline every level that changed.
    void update(Time t, Bus& bus);

    // A GPIO write always needs update() after it; a pin connect write when
    // `*moved` says so.
    bool read_pinsel(uint32_t off, uint32_t* v) const;
    bool write_pinsel(uint32_t off, uint32_t v, uint32_t mask, bool* moved);
    bool read_gpio(uint32_t off, uint32_t* v, Time now) const;
    bool write_gpio(uint32_t off, uint32_t v, uint32_t mask);

private:
    void record(Time t, Timeline::Signal s, bool level, Bus& bus);
};

}  // namespace sim::periph
