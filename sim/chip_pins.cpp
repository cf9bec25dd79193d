// Pin connect block and GPIO, wired to the board's devices and the timeline.
#include "sim/chip_pins.h"

namespace sim::periph {

// Clears the registers only. The recorded levels and the two power states stay as they were, so
// the update() that follows a chip reset still sees what changed, records it and switches the
// devices.
void Pins::reset()
{
    pinsel0 = pinsel1 = pinsel2 = 0;
    io0_latch = io0_dir = io1_latch = io1_dir = 0;
}

uint32_t Pins::io0_pins(Time t) const
{
    uint32_t in = 0;
    if (inputs.level(kPinTrigger, t))
        in |= 1u << kPinTrigger;
    if (card.present())
        in |= 1u << kPinCardSelect;
    if (radio.flow_blocked(t))
        in |= 1u << kPinFlow;
    if (inputs.level(kPinLogEnable, t))
        in |= 1u << kPinLogEnable;
    if (radio.link_up(t))
        in |= 1u << kPinLink;
    // An output bit reads back its latch and an input bit the outside level. With bit n set in
    // io0_dir, the device's level there is masked out; an input that nothing above sets reads 0.
    return (io0_latch & io0_dir) | (in & ~io0_dir);
}

// The level at external interrupt n's pin, or -1 when no pin is selected for it, which keeps "not
// connected" apart from low (0). n = 2 gives -1 whatever the pin selection.
int Pins::eint_pin(unsigned n, Time t) const
{
    if (n == 0 && eint0_selected())
        return inputs.level(kPinLogEnable, t) ? 1 : 0;
    if (n == 1 && eint1_selected())
        return inputs.level(kPinTrigger, t) ? 1 : 0;
    if (n == 3 && eint3_selected())
        return radio.link_up(t) ? 1 : 0;
    return -1;
}

void Pins::record(Time t, Timeline::Signal s, bool level, Bus& bus)
{
    int& r = recorded[static_cast<size_t>(s)];
    if (r != static_cast<int>(level)) {
        r = level;
        timeline.record(t, s, level);
        // Counting the change makes irq_known() in chip.cpp fail, so the interrupt state is worked
        // out again. An unchanged level costs nothing.
        ++bus.activity;
    }
}

// The order matters: power is switched before the radio's link and flow lines are sampled, so
// those are recorded as the radio reports them after the switch at t.
void Pins::update(Time t, Bus& bus)
{
    using S = Timeline::Signal;
    record(t, S::stat0, out_level(io1_latch, io1_dir, kP1Stat0, true), bus);
    record(t, S::stat1, out_level(io0_latch, io0_dir, kPinStat1, true), bus);
    record(t, S::stat2, out_level(io0_latch, io0_dir, kPinStat2, true), bus);
    bool gps_on = out_level(io0_latch, io0_dir, kPinGpsPower, false);
    bool radio_on = out_level(io1_latch, io1_dir, kP1RadioPower, false);
    record(t, S::gps_power, gps_on, bus);
    record(t, S::radio_power, radio_on, bus);
    // Only a change reaches power(), so a GPIO write that leaves this pin's level alone does not
    // switch the receiver again.
    if (gps_on != gps_powered) {
        gps_powered = gps_on;
        gps.power(t, gps_on);
    }
    if (radio_on != radio_powered) {
        radio_powered = radio_on;
        radio.power(t, radio_on);
    }
    record(t, S::log_enable, inputs.level(kPinLogEnable, t), bus);
    record(t, S::trigger, inputs.level(kPinTrigger, t), bus);
    record(t, S::radio_link, radio.link_up(t), bus);
    record(t, S::flow_control, radio.flow_blocked(t), bus);
    record(t, S::card_select, card_select_level(), bus);
}

bool Pins::read_pinsel(uint32_t off, uint32_t* v) const
{
    switch (off) {
        case kPINSEL0:
            *v = pinsel0;
            return true;
        case kPINSEL1:
            *v = pinsel1;
            return true;
        case kPINSEL2:
            *v = pinsel2;
            return true;
        default:
            return false;
    }
}

// `moved` tells the dispatcher whether to run update_pins(); it is left untouched when the offset
// is unknown.
bool Pins::write_pinsel(uint32_t off, uint32_t v, uint32_t mask, bool* moved)
{
    switch (off) {
        case kPINSEL0:
            // A byte write of 0x05 to the second lane comes as v = 0x0500, mask = 0xFF00, and
            // turns 0x11223344 into 0x11220544.
            pinsel0 = merge(pinsel0, v, mask);
            *moved = true;
            return true;
        case kPINSEL1:
            pinsel1 = merge(pinsel1, v, mask);
            *moved = true;
            return true;
        case kPINSEL2:
            // The debug and trace ports: no board pin changes.
            pinsel2 = merge(pinsel2, v, mask);
            *moved = false;
            return true;
        default:
            return false;
    }
}

bool Pins::read_gpio(uint32_t off, uint32_t* v, Time now) const
{
    switch (off) {
        case kIO0PIN:
            *v = io0_pins(now);
            return true;
        case kIO0SET:
            *v = io0_latch;
            return true;
        case kIO0DIR:
            *v = io0_dir;
            return true;
        case kIO1PIN:
            *v = io1_pins();
            return true;
        case kIO1SET:
            *v = io1_latch;
            return true;
        case kIO1DIR:
            *v = io1_dir;
            return true;
        // The clear registers end here too, so reading one becomes a fault.
        default:
            return false;
    }
}

// Changes latches and directions only; the dispatcher brings the pins up to date afterwards.
bool Pins::write_gpio(uint32_t off, uint32_t v, uint32_t mask)
{
    switch (off) {
        case kIO0PIN:
            // Bits of input pins are latched as well and show once the pin becomes an output.
            io0_latch = merge(io0_latch, v, mask);
            return true;
        case kIO0SET:
            io0_latch |= v & mask;
            return true;
        case kIO0CLR:
            // Zero bits change nothing: latch 0x07 with 0x04 written becomes 0x03.
            io0_latch &= ~(v & mask);
            return true;
        case kIO0DIR:
            io0_dir = merge(io0_dir, v, mask);
            return true;
        case kIO1PIN:
            io1_latch = merge(io1_latch, v, mask);
            return true;
        case kIO1SET:
            io1_latch |= v & mask;
            return true;
        case kIO1CLR:
            io1_latch &= ~(v & mask);
            return true;
        case kIO1DIR:
            io1_dir = merge(io1_dir, v, mask);
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
