// The LPC2138 as the firmware sees it: its peripheral registers, modelled at
// register level, wired to the board's devices. chip.cpp routes each access
// to the peripheral's own file (chip_uart.cpp, chip_spi.cpp, ...).
//
// The chip keeps its own virtual time. Whoever runs the firmware (the host
// board backend, or the emulator mapping these registers into its memory)
// charges time for the code it runs with advance_to(), then performs the
// access with read() or write(). The chip moves every device event (a byte
// arriving on a UART, a byte finished sending, an input line changing, the
// clock ticking) to its own time on the way.
//
// An access to a register the model does not know is a fault: read() gives 0
// for it, but fault() names the address and the run must stop there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/devices.h"
#include "sim/energy.h"
#include "sim/sdcard.h"
#include "sim/time.h"

namespace sim {

class Chip {
public:
    Chip(SdCard& card, GpsReceiver& gps, RadioModule& radio, Inputs& inputs, Timeline& timeline);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // One access of `size` bytes (1, 2 or 4) at `addr`, at the current time.
    uint32_t read(uint32_t addr, unsigned size = 4);
    // read(addr) for the registers a polling loop or a card transfer reads
    // most, when the read changes nothing but, at most, SPI0's transfer flags
    // (and the activity count with them): SPI0's status and data, the GPIO
    // pins, the UARTs' line status and empty receive buffers. Such a read
    // changes no interrupt source. false, and nothing read, for any other
    // register or read.
    bool read_status(uint32_t addr, uint32_t* value);
    // advance_quietly(d), then read_status(addr), in one go, when after them
    // nothing needs attention: no fault, no watchdog reset, not powered down,
    // now() before `until`, and no interrupt raised (unless `masked`). No one
    // may type at the console. false, and nothing done, otherwise.
    bool poll_read(Time d, Time until, bool masked, uint32_t addr, uint32_t* value);
    void write(uint32_t addr, uint32_t value, unsigned size = 4);

    // Moves virtual time on to `t` (never back), serving every device event on
    // the way. Stops early at a watchdog time-out (reset_due() then holds).
    void advance_to(Time t);
    Time now() const;
    // advance_to(now() + d) for the common case of a poll: when nothing changed
    // since the next event was last looked for and that event lies beyond
    // now() + d, time moves on and true comes back. Otherwise nothing happens
    // and false comes back (the caller uses advance_to()).
    bool advance_quietly(Time d);
    // The earliest time after now() at which anything the firmware can read
    // changes by itself; kNever when nothing will.
    Time next_event_time();
    // How long `cycles` processor clocks take at the current clock.
    Time cycles_to_time(uint64_t cycles) const;

    uint32_t cclk_hz() const;  // 58.9824 MHz with the PLL connected, else the crystal
    uint32_t pclk_hz() const;  // CCLK divided as VPBDIV says
    bool pll_connected() const;

    // Interrupt controller, as the processor's IRQ input sees it.
    bool irq_pending() const;  // an enabled IRQ-class source with a vector slot is raised
    bool fiq_raised() const;   // an enabled FIQ-class source is raised (FIQ stays masked)

    // Power-down: PCON bit 1 puts the chip to sleep.
    bool powered_down() const;
    // Sleeps until the wake-up event or `limit`, whichever is first. true when
    // the chip woke up (with the PLL disconnected), false when still asleep.
    bool sleep(Time limit);

    // Idle mode: PCON bit 0 stops the core while the peripherals run on; any
    // interrupt source the VIC has enabled (IRQ or FIQ class) starts it again.
    bool idle() const;
    // Runs the peripherals on until an enabled source is raised (or a
    // watchdog reset or fault happens) or `limit`, whichever is first. true
    // when the core runs again, false when it still waits at `limit`.
    bool idle_wait(Time limit);

    // The microcontroller's running, idle and power-down time, the clock it
    // ran at and the peripherals powered, for the energy account.
    const McuPowerClock& power_clock() const;

    // Watchdog: true once a time-out with reset enabled has passed.
    bool reset_due() const;
    // Chip reset: every register back to its reset value. What the UARTs'
    // transmit FIFOs and shift registers still held is lost: it never reaches
    // the receiver or the radio module. The devices, the card and the
    // real-time clock's counter (own oscillator) keep their state.
    void reset();

    // The board's 32.768 kHz crystal of the real-time clock starts (true, as
    // it should) or never does: then the clock's counter never moves. A chip
    // reset leaves this alone, as it leaves the crystal.
    void set_rtc_crystal(bool starts);

    bool faulted() const;
    const std::string& fault() const;
    void clear_fault();

    // The devices were set up anew from outside (a script loaded, an input
    // set): forget what the chip knew of their next events. reset() does this too.
    void devices_changed();

    // Grows whenever something the firmware could read may have changed (an
    // event, a write, a read with a side effect). Equal values around a run of
    // reads mean the firmware is polling a state that cannot change before
    // next_event_time().
    uint64_t activity() const;

    struct UartStats {
        uint64_t bytes_sent = 0;      // finished on the line
        uint64_t bytes_received = 0;  // taken into the receive FIFO
        uint64_t framing_errors = 0;  // arrived at a baud more than 3 % off the UART's
        uint64_t overruns = 0;        // arrived with the receive FIFO full
        uint64_t dropped_asleep = 0;  // arrived while the UART was unpowered or the chip slept
    };
    const UartStats& uart_stats(int uart) const;
    // The baud rate the UART's divisor gives at the current PCLK (0: divisor 0).
    uint32_t uart_baud(int uart) const;

    // Picoseconds from PLL enable (a valid feed) to PLOCK.
    static constexpr Time kPllLockTime = 100 * 1000000ULL;  // 100 us

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace sim
