// The LPC2138 model's dispatcher and bus: it routes each register access to
// the peripheral whose block holds the address, wires the peripherals to
// each other and to the board's devices, and runs virtual time from one
// device event to the next.
//
// The peripherals, one file each: chip_sysctl (MAM, PLL, power, external
// interrupts), chip_pins (pin connect block, GPIO), chip_uart (UART0 and
// UART1), chip_spi (SPI0), chip_rtc (real-time clock), chip_wdt (watchdog),
// chip_vic (interrupt controller). Addresses are the chip's own; the model
// keeps them apart from the firmware's definitions, so that a wrong address
// on either side shows up as a fault instead of agreeing with itself.
#include "sim/chip.h"

#include <array>
#include <cstdio>

#include "sim/chip_bus.h"
#include "sim/chip_pins.h"
#include "sim/chip_rtc.h"
#include "sim/chip_spi.h"
#include "sim/chip_sysctl.h"
#include "sim/chip_uart.h"
#include "sim/chip_vic.h"
#include "sim/chip_wdt.h"

namespace sim {

namespace periph {

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

Time picos_for(uint64_t cycles, uint32_t hz)
{
    if (hz == 0)
        return kNever;
    unsigned __int128 p = static_cast<unsigned __int128>(cycles) * kPicosPerSecond / hz;
    return p > kNever ? kNever : static_cast<Time>(p);
}

}  // namespace periph

namespace {

using periph::Bus;
using periph::hex;
using periph::Pins;
using periph::Rtc;
using periph::Spi;
using periph::SysCtl;
using periph::Uart;
using periph::Vic;
using periph::Wdt;

// The registers that polling loops and card transfers read most.
constexpr uint32_t kS0SPSR = Spi::kBase + Spi::kSPSR;
constexpr uint32_t kS0SPDR = Spi::kBase + Spi::kSPDR;
constexpr uint32_t kIO0PIN = Pins::kGpioBase + Pins::kIO0PIN;
constexpr uint32_t kIO1PIN = Pins::kGpioBase + Pins::kIO1PIN;
constexpr uint32_t kU0RBR = Uart::kUart0Base + Uart::kRBR;
constexpr uint32_t kU0LSR = Uart::kUart0Base + Uart::kLSR;
constexpr uint32_t kU1RBR = Uart::kUart1Base + Uart::kRBR;
constexpr uint32_t kU1LSR = Uart::kUart1Base + Uart::kLSR;

// The radio module's serial side runs at this rate.
constexpr uint32_t kRadioBaud = 115200;
// A device that keeps asking for service at one instant without moving on is a fault.
constexpr unsigned kMaxEventsAtOneTime = 100000;

}  // namespace

struct Chip::State final : periph::VicSources {
    SdCard& card;
    GpsReceiver& gps;
    RadioModule& radio;
    Inputs& inputs;
    Timeline& timeline;

    Bus bus;
    periph::DurationMemo cycle_time;
    // irq_pending() as it was for this activity count (without SPI0's part),
    // these EINT flags and this SPI interrupt flag.
    uint64_t irq_activity = 0;
    uint32_t irq_eints = 0, irq_spint = 0;
    bool irq_raised = false;

    SysCtl sysctl;
    Pins pins;
    std::array<Uart, 2> uart{{Uart(0), Uart(1)}};
    Spi spi;
    Rtc rtc;
    Wdt wdt;
    Vic vic;

    // The next event of everything but SPI0, which sets its own at every byte.
    // It stays what it was until it falls due, a register other than the SPI
    // data register is written, another event is served, or the devices were
    // changed from outside (others_changed); no one may type at a console.
    Time others_event = kNever;
    bool others_changed = true;
    // The pins need bringing up to date at the next event (a register was
    // written that they or the external interrupts depend on).
    bool pins_changed = true;
    // Someone types at the radio's console: what it sends can change at any
    // moment. Taken from the radio whenever the devices were set up.
    bool interactive = false;

    State(SdCard& c, GpsReceiver& g, RadioModule& r, Inputs& i, Timeline& t)
        : card(c), gps(g), radio(r), inputs(i), timeline(t), pins(c, g, r, i, t)
    {
        interactive = radio.interactive();
    }

    uint32_t pclk() const { return sysctl.pclk(); }

    // ---- wiring ---------------------------------------------------------------
    // Every pin the board's devices or the timeline see, and the external
    // interrupts they feed, brought up to date.
    void update_pins(Time t)
    {
        pins.update(t, bus);
        sysctl.update_eints(t, pins);
    }

    // UART0 hears the receiver, UART1 the radio module.
    void uart_receive(unsigned n, uint8_t b, uint32_t sender_baud)
    {
        uart[n].receive(b, sender_baud, sysctl.uart_clocked(n), pclk(), bus);
    }

    void uart_finish_shift(unsigned n)
    {
        Uart& u = uart[n];
        u.end_shift(bus);
        if (n == 0)
            gps.receive(u.shift_end, u.shift_byte, u.shift_baud);
        else
            radio.receive(u.shift_end, u.shift_byte, u.shift_baud);
        u.start_shift(pclk(), bus);
    }

    // The VIC channels of the board's interrupt sources.
    uint32_t raised(uint32_t want) const override
    {
        auto wanted = [want](unsigned chan) { return ((want >> chan) & 1) != 0; };
        uint32_t raw = 0;
        if (wanted(Vic::kChanWdt) && wdt.interrupt())
            raw |= 1u << Vic::kChanWdt;
        if (wanted(Vic::kChanUart0) && uart[0].interrupt())
            raw |= 1u << Vic::kChanUart0;
        if (wanted(Vic::kChanUart1) && uart[1].interrupt())
            raw |= 1u << Vic::kChanUart1;
        if (spi.interrupt())
            raw |= 1u << Vic::kChanSpi0;
        if (rtc.interrupt())
            raw |= 1u << Vic::kChanRtc;
        raw |= sysctl.extint_flags() << Vic::kChanEint0;
        return raw;
    }

    bool irq_known() const
    {
        return irq_activity == bus.activity - bus.spi_activity && irq_eints == sysctl.eint_latched &&
               irq_spint == spi.spint;
    }
    __attribute__((noinline, cold)) bool refresh_irq()
    {
        irq_activity = bus.activity - bus.spi_activity;
        irq_eints = sysctl.eint_latched;
        irq_spint = spi.spint;
        irq_raised = !sysctl.asleep && vic.active_slot(*this) < Vic::kVectorSlots;
        return irq_raised;
    }

    // ---- time -----------------------------------------------------------------
    Time line_change_after(Time t) const
    {
        Time a = inputs.next_change(t);
        if (a <= t)
            a = inputs.next_change(t + 1);
        Time b = radio.next_line_change(t);
        if (b <= t)
            b = radio.next_line_change(t + 1);
        Time m = a < b ? a : b;
        return m <= t ? t + 1 : m;
    }

    Time next_event()
    {
        Time m = other_events();
        if (spi.busy && spi.done < m)
            m = spi.done;
        return m;
    }

    Time other_events()
    {
        if (!others_changed && others_event > bus.now && !interactive)
            return others_event;
        others_changed = false;
        others_event = find_other_events();
        return others_event;
    }

    Time find_other_events()
    {
        Time m = gps.next_byte_time();
        Time r = radio.next_byte_time(bus.now);
        if (r < m)
            m = r;
        for (const Uart& u : uart)
            if (u.next_event() < m)
                m = u.next_event();
        if (rtc.next_tick < m)
            m = rtc.next_tick;
        if (sysctl.pll_event() < m)
            m = sysctl.pll_event();
        if (wdt.next_event(sysctl.asleep) < m)
            m = wdt.next_event(sysctl.asleep);
        Time l = line_change_after(bus.now);
        if (l < m)
            m = l;
        return m;
    }

    void serve_events()
    {
        const Time now = bus.now;
        // An instant at which only SPI0 finishes a byte changes nothing else:
        // no other device, no pin, no line (those have their events in
        // others_event, which is still ahead).
        if (spi.busy && spi.done <= now && !others_changed && others_event > now && !pins_changed && !interactive) {
            spi.finish_byte(bus);
            return;
        }
        others_changed = true;
        pins_changed = false;
        unsigned guard = 0;
        while (gps.next_byte_time() <= now && ++guard < kMaxEventsAtOneTime)
            uart_receive(0, gps.take_byte(), gps.baud());
        while (radio.next_byte_time(now) <= now && ++guard < kMaxEventsAtOneTime)
            uart_receive(1, radio.take_byte(), kRadioBaud);
        for (unsigned n = 0; n < 2; ++n)
            while (uart[n].shifting && uart[n].shift_end <= now && ++guard < kMaxEventsAtOneTime)
                uart_finish_shift(n);
        while (rtc.counting() && rtc.next_tick <= now && ++guard < kMaxEventsAtOneTime)
            rtc.tick(bus);
        if (!sysctl.pll_locked && sysctl.pll_lock_time <= now)
            sysctl.lock_pll(bus);
        if (spi.busy && spi.done <= now)
            spi.finish_byte(bus);
        if (wdt.running && !sysctl.asleep && wdt.deadline <= now)
            wdt.timeout(bus);
        update_pins(now);
        if (guard >= kMaxEventsAtOneTime)
            bus.set_fault("a device keeps sending without time passing");
    }

    void advance_to(Time t)
    {
        unsigned same = 0;
        while (!wdt.reset_due) {
            Time e = next_event();
            if (e > t)
                break;
            if (e <= bus.now) {
                if (++same > kMaxEventsAtOneTime) {
                    bus.set_fault("device events do not move on");
                    return;
                }
                e = bus.now;
            } else {
                same = 0;
            }
            bus.now = e;
            serve_events();
            if (!bus.fault.empty())
                return;
        }
        if (!wdt.reset_due && t > bus.now)
            bus.now = t;
    }

    // The first wake-up event that INTWAKE allows (now when one is already
    // active), kNever when nothing can wake the chip.
    Time next_wake()
    {
        const Time now = bus.now;
        if (sysctl.extint_flags() & sysctl.intwake & 0xF)
            return now;
        Time m = kNever;
        if ((sysctl.intwake & SysCtl::kIntwakeRtc) && vic.enabled(Vic::kChanRtc))
            m = rtc.next_interrupt(now);
        for (unsigned n : {1u, 3u}) {
            if (((sysctl.intwake >> n) & 1) == 0 || sysctl.eint_active(n, now, pins) < 0)
                continue;
            bool edge = (sysctl.extmode >> n) & 1;
            if (!edge && sysctl.eint_active(n, now, pins) == 1)
                return now;
            Time t = now;
            for (unsigned i = 0; i < 100000 && t < m; ++i) {
                t = line_change_after(t);
                if (t == kNever || t >= m)
                    break;
                if (sysctl.eint_active(n, t, pins) == 1) {
                    m = t;
                    break;
                }
            }
        }
        return m;
    }

    // Every register back to its reset value; the real-time clock runs on.
    void reset_registers()
    {
        sysctl.reset(bus.now);
        pins.reset();
        for (Uart& u : uart)
            u.reset();
        spi.reset();
        wdt.reset();
        vic.reset();
        ++bus.activity;
        others_changed = true;
        pins_changed = true;
        interactive = radio.interactive();
        update_pins(bus.now);
    }

    // ---- register dispatch ------------------------------------------------------
    // The value of one of the status registers that polling loops read, when
    // reading it now has no effect (it changes nothing, activity included).
    // false for every other register, and when the read has an effect.
    bool quiet_read(uint32_t a, uint32_t* v) const
    {
        switch (a) {
            case kS0SPSR:
                return spi.quiet_read_status(v);
            case kIO0PIN:
                *v = pins.io0_pins(bus.now);
                return true;
            case kIO1PIN:
                *v = pins.io1_pins();
                return true;
            case kU0LSR:
            case kU0RBR:
                return uart[0].quiet_read(a - Uart::kUart0Base, v);
            case kU1LSR:
            case kU1RBR:
                return uart[1].quiet_read(a - Uart::kUart1Base, v);
            default:
                return false;
        }
    }

    bool read_status(uint32_t a, uint32_t* v)
    {
        if (quiet_read(a, v))
            return true;
        if (a == kS0SPSR) {
            *v = spi.read_status(bus);
            return true;
        }
        if (a == kS0SPDR) {
            *v = spi.read_data(bus);
            return true;
        }
        return false;
    }

    // The peripheral whose block holds `a` reads it; false when none knows it.
    bool read_block(uint32_t a, uint32_t* v)
    {
        if (a >= Vic::kBase)
            return vic.read(a - Vic::kBase, v, bus, *this);
        const uint32_t off = a & ~periph::kVpbBlockMask;
        switch (a & periph::kVpbBlockMask) {
            case Spi::kBase:
                return spi.read(off, v, bus);
            case Uart::kUart0Base:
                return uart[0].read(off, v, bus);
            case Uart::kUart1Base:
                return uart[1].read(off, v, bus);
            case Rtc::kBase:
                return rtc.read(off, v, bus);
            case SysCtl::kBase:
                return sysctl.read(off, v);
            case Pins::kPinselBase:
                return pins.read_pinsel(off, v);
            case Pins::kGpioBase:
                return pins.read_gpio(off, v, bus.now);
            case Wdt::kBase:
                return wdt.read(off, v, pclk(), bus);
            default:
                return false;
        }
    }

    uint32_t read_reg(uint32_t a)
    {
        uint32_t v = 0;
        if (quiet_read(a, &v))
            return v;
        if (read_block(a, &v))
            return v;
        bus.set_fault("unmodelled register read at " + hex(a));
        return 0;
    }

    // `v` holds the written bytes in their lanes, `mask` says which lanes.
    bool write_block(uint32_t a, uint32_t v, uint32_t mask)
    {
        if (a >= Vic::kBase)
            return vic.write(a - Vic::kBase, v, mask);
        const uint32_t off = a & ~periph::kVpbBlockMask;
        switch (a & periph::kVpbBlockMask) {
            case Spi::kBase:
                return spi.write(off, v, mask, pclk(), bus, card, pins);
            case Uart::kUart0Base:
                return uart[0].write(off, v, pclk(), bus);
            case Uart::kUart1Base:
                return uart[1].write(off, v, pclk(), bus);
            case Rtc::kBase:
                return rtc.write(off, v, mask, bus);
            case SysCtl::kBase:
                return sysctl.write(off, v, mask, bus, pins);
            case Pins::kPinselBase: {
                bool moved = false;
                if (!pins.write_pinsel(off, v, mask, &moved))
                    return false;
                if (moved)
                    update_pins(bus.now);
                return true;
            }
            case Pins::kGpioBase:
                if (!pins.write_gpio(off, v, mask))
                    return false;
                update_pins(bus.now);
                return true;
            case Wdt::kBase:
                return wdt.write(off, v, mask, pclk(), bus.now);
            default:
                return false;
        }
    }

    void write_reg(uint32_t a, uint32_t v, uint32_t mask)
    {
        if (!write_block(a, v, mask))
            bus.set_fault("unmodelled register write of " + hex(v) + " at " + hex(a));
    }
};

// ---- Chip -------------------------------------------------------------------

Chip::Chip(SdCard& card, GpsReceiver& gps, RadioModule& radio, Inputs& inputs, Timeline& timeline)
    : s_(new State(card, gps, radio, inputs, timeline))
{
}
Chip::~Chip() = default;

namespace {
bool lane_ok(uint32_t addr, unsigned size)
{
    return (size == 4 && (addr & 3) == 0) || (size == 2 && (addr & 1) == 0) || size == 1;
}
}  // namespace

uint32_t Chip::read(uint32_t addr, unsigned size)
{
    if (!lane_ok(addr, size)) {
        s_->bus.set_fault("unaligned " + std::to_string(size) + "-byte read at " + hex(addr));
        return 0;
    }
    unsigned shift = 8 * (addr & 3);
    uint32_t v = s_->read_reg(addr & ~3u) >> shift;
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Chip::write(uint32_t addr, uint32_t value, unsigned size)
{
    if (addr != kS0SPDR) {
        s_->others_changed = true;
        s_->pins_changed = true;
    }
    if (!lane_ok(addr, size)) {
        s_->bus.set_fault("unaligned " + std::to_string(size) + "-byte write at " + hex(addr));
        return;
    }
    unsigned shift = 8 * (addr & 3);
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    ++s_->bus.activity;
    if ((addr & ~3u) == kS0SPDR)
        ++s_->bus.spi_activity;
    s_->write_reg(addr & ~3u, (value << shift) & mask, mask);
}

void Chip::advance_to(Time t)
{
    s_->advance_to(t);
}
Time Chip::now() const
{
    return s_->bus.now;
}

bool Chip::read_status(uint32_t addr, uint32_t* value)
{
    return s_->read_status(addr, value);
}

bool Chip::poll_read(Time d, Time until, bool masked, uint32_t addr, uint32_t* value)
{
    State& s = *s_;
    Time t = s.bus.now + d;
    if (s.wdt.reset_due || !s.bus.fault.empty() || s.sysctl.asleep || s.sysctl.idle || s.interactive || t >= until ||
        s.next_event() <= t)
        return false;
    if (!masked && (s.irq_known() ? s.irq_raised : s.refresh_irq()))
        return false;
    s.bus.now = t;
    if (s.read_status(addr, value))
        return true;
    s.bus.now = t - d;
    return false;
}

bool Chip::advance_quietly(Time d)
{
    State& s = *s_;
    if (s.wdt.reset_due || s.next_event() <= s.bus.now + d)
        return false;
    s.bus.now += d;
    return true;
}

Time Chip::next_event_time()
{
    Time e = s_->next_event();
    return e < s_->bus.now ? s_->bus.now : e;
}

Time Chip::cycles_to_time(uint64_t cycles) const
{
    return s_->cycle_time.of(cycles, s_->sysctl.cclk());
}
uint32_t Chip::cclk_hz() const
{
    return s_->sysctl.cclk();
}
uint32_t Chip::pclk_hz() const
{
    return s_->pclk();
}
bool Chip::pll_connected() const
{
    return s_->sysctl.connected();
}

bool Chip::irq_pending() const
{
    // Asked after every register access. What it depends on changes only with
    // the activity count, but for the external interrupt flags, which the pins
    // can latch at an event without it.
    const State& s = *s_;
    return s.irq_known() ? s.irq_raised : s_->refresh_irq();
}

bool Chip::fiq_raised() const
{
    return s_->vic.fiq_status(*s_) != 0;
}
bool Chip::powered_down() const
{
    return s_->sysctl.asleep;
}

bool Chip::sleep(Time limit)
{
    State& s = *s_;
    if (!s.sysctl.asleep)
        return true;
    Time wake = s.next_wake();
    Time until = wake < limit ? wake : limit;
    // The watchdog counts PCLK, which power-down stops.
    Time start = s.bus.now;
    s.advance_to(until);
    s.wdt.hold_for(s.bus.now - start);
    s.others_changed = true;
    if (wake > limit || s.bus.now < wake)
        return false;
    s.sysctl.wake(s.bus.now);
    ++s.bus.activity;
    s.others_changed = true;
    s.pins_changed = true;
    return true;
}

bool Chip::idle() const
{
    return s_->sysctl.idle;
}

bool Chip::idle_wait(Time limit)
{
    State& s = *s_;
    unsigned same = 0;
    while (s.sysctl.idle) {
        if (s.vic.raw(s, s.vic.int_enable) != 0 || s.wdt.reset_due || !s.bus.fault.empty()) {
            s.sysctl.end_idle(s.bus.now);
            ++s.bus.activity;
            s.others_changed = true;
            return true;
        }
        Time e = s.next_event();
        if (e > limit) {
            s.advance_to(limit);
            return false;
        }
        if (e <= s.bus.now && ++same > kMaxEventsAtOneTime) {
            s.bus.set_fault("device events do not move on while idle");
            continue;
        }
        s.advance_to(e);
    }
    return true;
}

const McuPowerClock& Chip::power_clock() const
{
    return s_->sysctl.power_clock;
}

bool Chip::reset_due() const
{
    return s_->wdt.reset_due;
}
void Chip::reset()
{
    s_->reset_registers();
}
void Chip::set_rtc_crystal(bool starts)
{
    s_->rtc.set_crystal(starts, s_->bus.now);
    ++s_->bus.activity;
    s_->others_changed = true;
}
void Chip::devices_changed()
{
    ++s_->bus.activity;
    s_->interactive = s_->radio.interactive();
    s_->others_changed = true;
    s_->pins_changed = true;
}
bool Chip::faulted() const
{
    return !s_->bus.fault.empty();
}
const std::string& Chip::fault() const
{
    return s_->bus.fault;
}
void Chip::clear_fault()
{
    s_->bus.fault.clear();
}
uint64_t Chip::activity() const
{
    return s_->bus.activity;
}
const Chip::UartStats& Chip::uart_stats(int uart) const
{
    return s_->uart[uart & 1].stats;
}
uint32_t Chip::uart_baud(int uart) const
{
    return s_->uart[uart & 1].baud(s_->pclk());
}

}  // namespace sim
