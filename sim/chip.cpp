// Register-level model of the LPC2138 peripherals the logger uses: system
// control (PLL, power, external interrupts), pin connect block, GPIO, the
// two UARTs, SPI0, the real-time clock, the watchdog and the vectored
// interrupt controller. Addresses are the chip's own; the model keeps them
// here, apart from the firmware's definitions, so that a wrong address on
// either side shows up as a fault instead of agreeing with itself.
#include "sim/chip.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace sim {
namespace {

// ---- addresses --------------------------------------------------------------
constexpr uint32_t kMAMCR = 0xE01FC000;
constexpr uint32_t kMAMTIM = 0xE01FC004;
constexpr uint32_t kMEMMAP = 0xE01FC040;
constexpr uint32_t kPLLCON = 0xE01FC080;
constexpr uint32_t kPLLCFG = 0xE01FC084;
constexpr uint32_t kPLLSTAT = 0xE01FC088;
constexpr uint32_t kPLLFEED = 0xE01FC08C;
constexpr uint32_t kPCON = 0xE01FC0C0;
constexpr uint32_t kPCONP = 0xE01FC0C4;
constexpr uint32_t kVPBDIV = 0xE01FC100;
constexpr uint32_t kEXTINT = 0xE01FC140;
constexpr uint32_t kINTWAKE = 0xE01FC144;
constexpr uint32_t kEXTMODE = 0xE01FC148;
constexpr uint32_t kEXTPOLAR = 0xE01FC14C;

constexpr uint32_t kPINSEL0 = 0xE002C000;
constexpr uint32_t kPINSEL1 = 0xE002C004;
constexpr uint32_t kPINSEL2 = 0xE002C014;

constexpr uint32_t kIO0PIN = 0xE0028000;
constexpr uint32_t kIO0SET = 0xE0028004;
constexpr uint32_t kIO0DIR = 0xE0028008;
constexpr uint32_t kIO0CLR = 0xE002800C;
constexpr uint32_t kIO1PIN = 0xE0028010;
constexpr uint32_t kIO1SET = 0xE0028014;
constexpr uint32_t kIO1DIR = 0xE0028018;
constexpr uint32_t kIO1CLR = 0xE002801C;

constexpr uint32_t kUART0 = 0xE000C000;
constexpr uint32_t kUART1 = 0xE0010000;
constexpr uint32_t kUartSpan = 0x20;

constexpr uint32_t kS0SPCR = 0xE0020000;
constexpr uint32_t kS0SPSR = 0xE0020004;
constexpr uint32_t kS0SPDR = 0xE0020008;
constexpr uint32_t kS0SPCCR = 0xE002000C;
constexpr uint32_t kS0SPINT = 0xE002001C;

constexpr uint32_t kRTC = 0xE0024000;
constexpr uint32_t kRtcSpan = 0x88;

constexpr uint32_t kWDMOD = 0xE0000000;
constexpr uint32_t kWDTC = 0xE0000004;
constexpr uint32_t kWDFEED = 0xE0000008;
constexpr uint32_t kWDTV = 0xE000000C;

constexpr uint32_t kVICIRQStatus = 0xFFFFF000;
constexpr uint32_t kVICFIQStatus = 0xFFFFF004;
constexpr uint32_t kVICRawIntr = 0xFFFFF008;
constexpr uint32_t kVICIntSelect = 0xFFFFF00C;
constexpr uint32_t kVICIntEnable = 0xFFFFF010;
constexpr uint32_t kVICIntEnClr = 0xFFFFF014;
constexpr uint32_t kVICSoftInt = 0xFFFFF018;
constexpr uint32_t kVICSoftIntClear = 0xFFFFF01C;
constexpr uint32_t kVICProtection = 0xFFFFF020;
constexpr uint32_t kVICVectAddr = 0xFFFFF030;
constexpr uint32_t kVICDefVectAddr = 0xFFFFF034;
constexpr uint32_t kVICVectAddr0 = 0xFFFFF100;
constexpr uint32_t kVICVectCntl0 = 0xFFFFF200;
constexpr unsigned kVectorSlots = 16;

// ---- bits -------------------------------------------------------------------
constexpr uint32_t kChanWdt = 0, kChanUart0 = 6, kChanUart1 = 7, kChanSpi0 = 10, kChanRtc = 13, kChanEint0 = 14;
constexpr uint32_t kPconpUart0 = 1u << 3;
constexpr uint32_t kPconpReset = 0x1817BE;
constexpr uint32_t kIntwakeRtc = 1u << 15;

// Board pins (see board/board.h).
constexpr unsigned kPinTrigger = 3, kPinCardSelect = 7, kPinFlow = 11, kPinStat2 = 15, kPinLogEnable = 16,
                   kPinStat1 = 17, kPinLink = 20, kPinGpsPower = 30;
constexpr unsigned kP1RadioPower = 16, kP1Stat0 = 20;

// The radio module's serial side runs at this rate.
constexpr uint32_t kRadioBaud = 115200;
// A byte is taken when the UART's rate is within this share of the sender's.
constexpr double kBaudTolerance = 0.03;
// The RTC alarm search looks this far ahead (the time-of-day alarm repeats daily).
constexpr unsigned kAlarmSearchSeconds = 2 * 86400 + 2;
// A device that keeps asking for service at one instant without moving on is a fault.
constexpr unsigned kMaxEventsAtOneTime = 100000;

Time picos_for(uint64_t cycles, uint32_t hz)
{
    if (hz == 0)
        return kNever;
    unsigned __int128 p = static_cast<unsigned __int128>(cycles) * kPicosPerSecond / hz;
    return p > kNever ? kNever : static_cast<Time>(p);
}

// picos_for() of the last question asked again: the same few durations
// (a register access, an SPI byte) are asked for over and over.
struct DurationMemo {
    uint64_t cycles = 0;
    uint32_t hz = 0;
    Time picos = 0;
    Time of(uint64_t c, uint32_t h)
    {
        if (c != cycles || h != hz || hz == 0) {
            cycles = c;
            hz = h;
            picos = picos_for(c, h);
        }
        return picos;
    }
};

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// A UART FIFO: 16 bytes; the callers never push onto a full one.
struct Fifo {
    static constexpr unsigned kBytes = 16;
    std::array<uint8_t, kBytes> bytes{};
    unsigned first = 0, count = 0;
    bool empty() const { return count == 0; }
    unsigned size() const { return count; }
    uint8_t front() const { return bytes[first]; }
    void pop_front()
    {
        first = (first + 1) % kBytes;
        --count;
    }
    void push_back(uint8_t b)
    {
        bytes[(first + count) % kBytes] = b;
        ++count;
    }
    void clear() { first = count = 0; }
};

struct Uart {
    uint8_t dll = 1, dlm = 0, ier = 0, lcr = 0, scr = 0;
    bool fifo = false;
    unsigned trigger = 1;
    Fifo rx;
    bool oe = false, fe = false;
    Fifo hold;  // THR, or the transmit FIFO
    bool shifting = false;
    uint8_t shift_byte = 0;
    Time shift_end = 0;
    uint32_t shift_baud = 0;
    bool thre_int = false;
    Chip::UartStats stats;
    uint32_t divisor() const { return (uint32_t{dlm} << 8) | dll; }
    bool dlab() const { return (lcr & 0x80) != 0; }
    // The chip's UARTs have no mode without FIFOs worth modelling: FCR bit 0
    // only changes how IIR reads, the FIFOs hold 16 bytes either way.
    static constexpr unsigned kFifoBytes = Fifo::kBytes;
};

struct RtcTime {
    uint32_t sec = 0, min = 0, hour = 0, dom = 0, dow = 0, doy = 0, month = 0, year = 0;
    uint32_t field(unsigned i) const
    {
        const uint32_t f[8] = {sec, min, hour, dom, dow, doy, month, year};
        return f[i];
    }
};

// One second on the counter; returns a bit per field that changed (CIIR order).
uint32_t rtc_tick(RtcTime& t)
{
    uint32_t changed = 1;
    bool carry = t.sec == 59;
    t.sec = carry ? 0 : ((t.sec + 1) & 0x3F);
    if (t.sec == 0)
        carry = true;
    if (!carry)
        return changed;
    changed |= 2;
    carry = t.min == 59;
    t.min = carry ? 0 : ((t.min + 1) & 0x3F);
    if (t.min == 0)
        carry = true;
    if (!carry)
        return changed;
    changed |= 4;
    carry = t.hour == 23;
    t.hour = carry ? 0 : ((t.hour + 1) & 0x1F);
    if (t.hour == 0)
        carry = true;
    if (!carry)
        return changed;
    // The date fields simply step on; the logger uses the time of day only.
    t.dom = (t.dom + 1) & 0x1F;
    t.dow = (t.dow + 1) % 7;
    t.doy = (t.doy + 1) & 0x1FF;
    return changed | 0x38;
}

bool rtc_alarm_match(const RtcTime& t, const RtcTime& alarm, uint32_t amr)
{
    if ((amr & 0xFF) == 0xFF)
        return false;
    for (unsigned i = 0; i < 8; ++i) {
        if ((amr >> i) & 1)
            continue;
        if (t.field(i) != alarm.field(i))
            return false;
    }
    return true;
}

}  // namespace

struct Chip::State {
    SdCard& card;
    GpsReceiver& gps;
    RadioModule& radio;
    Inputs& inputs;
    Timeline& timeline;

    Time now = 0;
    uint64_t activity = 1;
    DurationMemo cycle_time;
    // The part of `activity` that SPI0's data transfers alone make: they change
    // no interrupt source but S0SPINT's flag.
    uint64_t spi_activity = 0;
    // irq_pending() as it was for this activity count (without SPI0's part),
    // these EINT flags and this SPI interrupt flag.
    uint64_t irq_activity = 0;
    uint32_t irq_eints = 0, irq_spint = 0;
    bool irq_raised = false;
    std::string fault;
    WriteHook hook;
    uint32_t pc = 0;

    // System control.
    uint32_t mamcr = 0, mamtim = 7, vpbdiv = 0, pcon = 0, pconp = kPconpReset;
    uint32_t intwake = 0, extmode = 0, extpolar = 0, eint_latched = 0;
    uint32_t pllcon = 0, pllcfg = 0, pll_active_con = 0, pll_active_cfg = 0;
    Time pll_lock_time = kNever;
    bool pll_locked = false;
    int pll_feed = 0;
    bool asleep = false;
    bool idle = false;  // PCON bit 0: the core stopped until an enabled interrupt
    McuPowerClock power_clock;
    // The microcontroller's power state from now on, for the energy account.
    void power_changed()
    {
        power_clock.change(now,
                           asleep ? McuPowerClock::power_down
                           : idle ? McuPowerClock::idle
                                  : McuPowerClock::running,
                           cclk_hz, pconp);
    }

    // Pins and GPIO.
    uint32_t pinsel0 = 0, pinsel1 = 0, pinsel2 = 0;
    uint32_t io0_latch = 0, io0_dir = 0, io1_latch = 0, io1_dir = 0;
    std::array<int, static_cast<size_t>(Timeline::Signal::count)> recorded{};
    bool gps_powered = false, radio_powered = false;
    std::array<int, 4> eint_level{{-1, -1, -1, -1}};

    std::array<Uart, 2> uart;

    // SPI0.
    uint32_t spcr = 0, spccr = 0, spint = 0, sp_rx = 0;
    bool spif = false, wcol = false, spif_seen = false, spi_busy = false;
    Time spi_done = 0;
    DurationMemo spi_byte_time;

    // RTC (its own oscillator; a chip reset leaves it alone).
    RtcTime rtc, alarm;
    uint32_t ilr = 0, ccr = 0, ciir = 0, amr = 0, preint = 0, prefrac = 0;
    Time rtc_next_tick = kNever;
    Time rtc_remaining = kPicosPerSecond;

    // Watchdog.
    uint32_t wdmod = 0, wdtc = 0xFF;
    int wd_feed = 0;
    bool wd_running = false, reset_due = false;
    Time wd_deadline = kNever;

    // VIC.
    uint32_t int_select = 0, int_enable = 0, soft_int = 0, protection = 0, def_vect_addr = 0;
    std::array<uint32_t, kVectorSlots> vect_addr{}, vect_cntl{};
    std::vector<unsigned> in_service;  // slots being served; kVectorSlots = the default vector

    State(SdCard& c, GpsReceiver& g, RadioModule& r, Inputs& i, Timeline& t)
        : card(c), gps(g), radio(r), inputs(i), timeline(t)
    {
        recorded.fill(-1);
        interactive = radio.interactive();
    }

    void set_fault(const std::string& what)
    {
        if (fault.empty())
            fault = what + " at t=" + std::to_string(to_seconds(now)) + " s";
    }

    // ---- clocks ---------------------------------------------------------------
    bool connected() const { return (pll_active_con & 3) == 3 && pll_locked; }
    // CCLK as the PLL's state gives it, kept up to date by clock_changed()
    // at every change of that state (every access asks for it).
    uint32_t cclk_hz = kCrystalHz;
    void clock_changed()
    {
        cclk_hz = connected() ? kCrystalHz * ((pll_active_cfg & 0x1F) + 1) : kCrystalHz;
        power_changed();
    }
    uint32_t cclk() const { return cclk_hz; }
    uint32_t pclk() const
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

    // ---- pins -----------------------------------------------------------------
    bool eint0_selected() const { return (pinsel1 & 3) == 1; }  // P0.16
    bool eint1_selected() const { return ((pinsel0 >> 6) & 3) == 3; }
    bool eint3_selected() const { return ((pinsel1 >> 8) & 3) == 3; }
    bool spi_selected() const
    {
        return ((pinsel0 >> 8) & 3) == 1 && ((pinsel0 >> 10) & 3) == 1 && ((pinsel0 >> 12) & 3) == 1;
    }
    bool out_level(uint32_t latch, uint32_t dir, unsigned bit, bool undriven) const
    {
        return ((dir >> bit) & 1) ? ((latch >> bit) & 1) != 0 : undriven;
    }
    bool card_select_level() const { return out_level(io0_latch, io0_dir, kPinCardSelect, card.present()); }
    uint32_t io0_pins(Time t) const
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
        return (io0_latch & io0_dir) | (in & ~io0_dir);
    }
    uint32_t io1_pins() const { return io1_latch & io1_dir; }

    // Level of EINTn's pin as its polarity counts it (-1: pin not connected to it).
    int eint_active(unsigned n, Time t) const
    {
        bool level;
        if (n == 0 && eint0_selected())
            level = inputs.level(kPinLogEnable, t);
        else if (n == 1 && eint1_selected())
            level = inputs.level(kPinTrigger, t);
        else if (n == 3 && eint3_selected())
            level = radio.link_up(t);
        else
            return -1;
        bool high_active = (extpolar >> n) & 1;
        return level == high_active ? 1 : 0;
    }

    void update_eints(Time t)
    {
        for (unsigned n = 0; n < 4; ++n) {
            int a = eint_active(n, t);
            bool level_mode = ((extmode >> n) & 1) == 0;
            if (a == 1 && (level_mode || eint_level[n] == 0))
                eint_latched |= 1u << n;
            eint_level[n] = a;
        }
    }

    void record(Time t, Timeline::Signal s, bool level)
    {
        int& r = recorded[static_cast<size_t>(s)];
        if (r != static_cast<int>(level)) {
            r = level;
            timeline.record(t, s, level);
            ++activity;
        }
    }

    // Every pin the board's devices or the timeline see, brought up to date.
    void update_pins(Time t)
    {
        using S = Timeline::Signal;
        record(t, S::stat0, out_level(io1_latch, io1_dir, kP1Stat0, true));
        record(t, S::stat1, out_level(io0_latch, io0_dir, kPinStat1, true));
        record(t, S::stat2, out_level(io0_latch, io0_dir, kPinStat2, true));
        bool gps_on = out_level(io0_latch, io0_dir, kPinGpsPower, false);
        bool radio_on = out_level(io1_latch, io1_dir, kP1RadioPower, false);
        record(t, S::gps_power, gps_on);
        record(t, S::radio_power, radio_on);
        if (gps_on != gps_powered) {
            gps_powered = gps_on;
            gps.power(t, gps_on);
        }
        if (radio_on != radio_powered) {
            radio_powered = radio_on;
            radio.power(t, radio_on);
        }
        record(t, S::log_enable, inputs.level(kPinLogEnable, t));
        record(t, S::trigger, inputs.level(kPinTrigger, t));
        record(t, S::radio_link, radio.link_up(t));
        record(t, S::flow_control, radio.flow_blocked(t));
        record(t, S::card_select, card_select_level());
        update_eints(t);
    }

    uint32_t extint_flags() const { return eint_latched & 0xF; }

    // ---- UARTs ----------------------------------------------------------------
    uint32_t baud(const Uart& u) const
    {
        uint32_t d = u.divisor();
        return d == 0 ? 0 : pclk() / (16 * d);
    }
    Time byte_time(const Uart& u) const
    {
        uint32_t d = u.divisor();
        return picos_for(uint64_t{160} * d, pclk());
    }

    void uart_receive(unsigned n, uint8_t b, uint32_t sender_baud)
    {
        Uart& u = uart[n];
        ++activity;
        if (asleep || (pconp & (kPconpUart0 << n)) == 0) {
            ++u.stats.dropped_asleep;
            return;
        }
        uint32_t d = u.divisor();
        double rate = d == 0 ? 0.0 : static_cast<double>(pclk()) / (16.0 * d);
        if (std::fabs(rate - sender_baud) > kBaudTolerance * sender_baud) {
            ++u.stats.framing_errors;
            u.fe = true;
            return;
        }
        if (u.rx.size() >= Uart::kFifoBytes) {
            ++u.stats.overruns;
            u.oe = true;
            return;
        }
        u.rx.push_back(b);
        ++u.stats.bytes_received;
    }

    void uart_start_shift(unsigned n)
    {
        Uart& u = uart[n];
        if (u.shifting || u.hold.empty())
            return;
        if (u.divisor() == 0) {
            set_fault("UART" + std::to_string(n) + " sends with divisor latch 0");
            return;
        }
        u.shift_byte = u.hold.front();
        u.hold.pop_front();
        u.shifting = true;
        u.shift_end = now + byte_time(u);
        u.shift_baud = baud(u);
        if (u.hold.empty())
            u.thre_int = true;
    }

    void uart_finish_shift(unsigned n)
    {
        Uart& u = uart[n];
        u.shifting = false;
        ++u.stats.bytes_sent;
        ++activity;
        if (n == 0)
            gps.receive(u.shift_end, u.shift_byte, u.shift_baud);
        else
            radio.receive(u.shift_end, u.shift_byte, u.shift_baud);
        uart_start_shift(n);
    }

    // Interrupt identification as IIR gives it (0x01: none pending).
    uint32_t uart_iir_id(const Uart& u) const
    {
        if ((u.ier & 4) && (u.oe || u.fe))
            return 0x06;
        if ((u.ier & 1) && u.rx.size() >= u.trigger)
            return 0x04;
        if ((u.ier & 2) && u.thre_int && u.hold.empty())
            return 0x02;
        return 0x01;
    }

    uint32_t uart_lsr(const Uart& u) const
    {
        bool thre = u.hold.empty();
        return (u.rx.empty() ? 0 : 1) | (u.oe ? 2 : 0) | (u.fe ? 8 : 0) | (thre ? 0x20 : 0) |
               (thre && !u.shifting ? 0x40 : 0) | (u.fe ? 0x80 : 0);
    }

    uint32_t uart_read(unsigned n, uint32_t off, uint32_t addr)
    {
        Uart& u = uart[n];
        switch (off) {
            case 0x00:
                if (u.dlab())
                    return u.dll;
                if (u.rx.empty())
                    return 0;
                {
                    uint8_t b = u.rx.front();
                    u.rx.pop_front();
                    ++activity;
                    return b;
                }
            case 0x04:
                return u.dlab() ? u.dlm : u.ier;
            case 0x08: {
                uint32_t id = uart_iir_id(u);
                if (id == 0x02) {
                    u.thre_int = false;
                    ++activity;
                }
                return id | (u.fifo ? 0xC0 : 0);
            }
            case 0x0C:
                return u.lcr;
            case 0x14: {
                uint32_t v = uart_lsr(u);
                if (u.oe || u.fe)
                    ++activity;
                u.oe = u.fe = false;
                return v;
            }
            case 0x1C:
                return u.scr;
            default:
                set_fault("unmodelled register read at " + hex(addr));
                return 0;
        }
    }

    void uart_write(unsigned n, uint32_t off, uint32_t v, uint32_t addr)
    {
        Uart& u = uart[n];
        switch (off) {
            case 0x00:
                if (u.dlab()) {
                    u.dll = v & 0xFF;
                    return;
                }
                u.thre_int = false;
                if (u.hold.size() >= Uart::kFifoBytes)
                    return;  // transmit FIFO full: the byte is lost
                u.hold.push_back(v & 0xFF);
                uart_start_shift(n);
                return;
            case 0x04:
                if (u.dlab())
                    u.dlm = v & 0xFF;
                else
                    u.ier = v & 0x07;
                return;
            case 0x08:
                u.fifo = v & 1;
                if (v & 2)
                    u.rx.clear();
                if (v & 4)
                    u.hold.clear();
                u.trigger = std::array<unsigned, 4>{{1, 4, 8, 14}}[(v >> 6) & 3];
                return;
            case 0x0C:
                u.lcr = v & 0xFF;
                return;
            case 0x1C:
                u.scr = v & 0xFF;
                return;
            default:
                set_fault("unmodelled register write of " + hex(v) + " at " + hex(addr));
                return;
        }
    }

    // ---- SPI0 -----------------------------------------------------------------
    void spi_write_data(uint32_t v)
    {
        if (spif_seen)
            spif = wcol = spif_seen = false;
        if (spi_busy) {
            wcol = true;
            return;
        }
        if ((spcr & 0x20) == 0) {
            set_fault("S0SPDR written while SPI0 is no master (S0SPCR=" + hex(spcr) + ")");
            return;
        }
        uint8_t miso = 0xFF;
        if (spi_selected())
            miso = card.exchange(v & 0xFF, !card_select_level());
        sp_rx = miso;
        spi_busy = true;
        spi_done = now + spi_byte_time.of(8ull * (spccr < 8 ? 8 : spccr), pclk());
    }

    uint32_t spi_read_status()
    {
        if (spif) {
            spif_seen = true;
            ++activity;
            ++spi_activity;
        }
        return (spif ? 0x80u : 0) | (wcol ? 0x40u : 0);
    }

    uint32_t spi_read_data()
    {
        if (spif_seen) {
            spif = wcol = spif_seen = false;
            ++activity;
            ++spi_activity;
        }
        return sp_rx;
    }

    // ---- RTC ------------------------------------------------------------------
    bool rtc_counting() const { return (ccr & 0x11) == 0x11; }

    void rtc_set_ccr(uint32_t v)
    {
        bool was = rtc_counting();
        if (was)
            rtc_remaining = rtc_next_tick - now;
        ccr = v & 0x1F;
        if (ccr & 2)
            rtc_remaining = kPicosPerSecond;  // CTCRST: the sub-second counter restarts
        rtc_next_tick = rtc_counting() ? now + rtc_remaining : kNever;
    }

    void rtc_do_tick()
    {
        uint32_t changed = rtc_tick(rtc);
        if (changed & ciir)
            ilr |= 1;
        if (rtc_alarm_match(rtc, alarm, amr))
            ilr |= 2;
        rtc_next_tick += kPicosPerSecond;
        ++activity;
    }

    // When the RTC next raises its interrupt flag, by counting ahead.
    Time rtc_next_interrupt() const
    {
        if (ilr & 3)
            return now;
        if (!rtc_counting())
            return kNever;
        RtcTime t = rtc;
        Time at = rtc_next_tick;
        for (unsigned i = 0; i < kAlarmSearchSeconds; ++i, at += kPicosPerSecond) {
            uint32_t changed = rtc_tick(t);
            if ((changed & ciir) || rtc_alarm_match(t, alarm, amr))
                return at;
        }
        return kNever;
    }

    uint32_t rtc_read(uint32_t off, uint32_t addr)
    {
        switch (off) {
            case 0x00:
                return ilr;
            case 0x04: {  // clock tick counter in bits 15..1
                ++activity;
                Time into = kPicosPerSecond - (rtc_counting() ? rtc_next_tick - now : rtc_remaining);
                return static_cast<uint32_t>((static_cast<unsigned __int128>(into) * 32768 / kPicosPerSecond) & 0x7FFF)
                       << 1;
            }
            case 0x08:
                return ccr;
            case 0x0C:
                return ciir;
            case 0x10:
                return amr;
            case 0x14:
                return rtc.sec | (rtc.min << 8) | (rtc.hour << 16) | (rtc.dow << 24);
            case 0x18:
                return rtc.dom | (rtc.month << 8) | (rtc.year << 16);
            case 0x1C:
                return rtc.doy;
            case 0x20:
                return rtc.sec;
            case 0x24:
                return rtc.min;
            case 0x28:
                return rtc.hour;
            case 0x2C:
                return rtc.dom;
            case 0x30:
                return rtc.dow;
            case 0x34:
                return rtc.doy;
            case 0x38:
                return rtc.month;
            case 0x3C:
                return rtc.year;
            case 0x60:
                return alarm.sec;
            case 0x64:
                return alarm.min;
            case 0x68:
                return alarm.hour;
            case 0x6C:
                return alarm.dom;
            case 0x70:
                return alarm.dow;
            case 0x74:
                return alarm.doy;
            case 0x78:
                return alarm.month;
            case 0x7C:
                return alarm.year;
            case 0x80:
                return preint;
            case 0x84:
                return prefrac;
            default:
                set_fault("unmodelled register read at " + hex(addr));
                return 0;
        }
    }

    void rtc_write(uint32_t off, uint32_t v, uint32_t addr)
    {
        switch (off) {
            case 0x00:
                ilr &= ~(v & 3);
                return;
            case 0x08:
                rtc_set_ccr(v);
                return;
            case 0x0C:
                ciir = v & 0xFF;
                return;
            case 0x10:
                amr = v & 0xFF;
                return;
            case 0x20:
                rtc.sec = v & 0x3F;
                return;
            case 0x24:
                rtc.min = v & 0x3F;
                return;
            case 0x28:
                rtc.hour = v & 0x1F;
                return;
            case 0x2C:
                rtc.dom = v & 0x1F;
                return;
            case 0x30:
                rtc.dow = v & 0x07;
                return;
            case 0x34:
                rtc.doy = v & 0x1FF;
                return;
            case 0x38:
                rtc.month = v & 0x0F;
                return;
            case 0x3C:
                rtc.year = v & 0xFFF;
                return;
            case 0x60:
                alarm.sec = v & 0x3F;
                return;
            case 0x64:
                alarm.min = v & 0x3F;
                return;
            case 0x68:
                alarm.hour = v & 0x1F;
                return;
            case 0x6C:
                alarm.dom = v & 0x1F;
                return;
            case 0x70:
                alarm.dow = v & 0x07;
                return;
            case 0x74:
                alarm.doy = v & 0x1FF;
                return;
            case 0x78:
                alarm.month = v & 0x0F;
                return;
            case 0x7C:
                alarm.year = v & 0xFFF;
                return;
            case 0x80:
                preint = v & 0x1FFF;
                return;
            case 0x84:
                prefrac = v & 0x7FFF;
                return;
            default:
                set_fault("unmodelled register write of " + hex(v) + " at " + hex(addr));
                return;
        }
    }

    // ---- watchdog ---------------------------------------------------------------
    void wd_feed_byte(uint32_t v)
    {
        if (v == 0xAA) {
            wd_feed = 1;
            return;
        }
        if (v == 0x55 && wd_feed == 1 && (wdmod & 1)) {
            wd_running = true;
            wd_deadline = now + picos_for(uint64_t{wdtc} * 4, pclk());
        }
        wd_feed = 0;
    }

    void wd_timeout()
    {
        wd_running = false;
        wd_deadline = kNever;
        wdmod |= 4 | 8;
        if (wdmod & 2)
            reset_due = true;
        ++activity;
    }

    // ---- PLL ------------------------------------------------------------------
    void pll_feed_byte(uint32_t v)
    {
        if (v == 0xAA) {
            pll_feed = 1;
            return;
        }
        if (v == 0x55 && pll_feed == 1) {
            uint32_t old_con = pll_active_con, old_cfg = pll_active_cfg;
            pll_active_con = pllcon & 3;
            pll_active_cfg = pllcfg & 0x7F;
            if ((pll_active_con & 1) == 0) {
                pll_locked = false;
                pll_lock_time = kNever;
            } else if ((old_con & 1) == 0 || old_cfg != pll_active_cfg) {
                pll_locked = false;
                pll_lock_time = now + kPllLockTime;
            }
            clock_changed();
        }
        pll_feed = 0;
    }

    // ---- VIC ------------------------------------------------------------------
    // The raised sources among `want`.
    uint32_t raw_interrupts(uint32_t want = 0xFFFFFFFFu) const
    {
        auto wanted = [want](uint32_t chan) { return ((want >> chan) & 1) != 0; };
        uint32_t raw = soft_int;
        if (wanted(kChanWdt) && (wdmod & 8))
            raw |= 1u << kChanWdt;
        if (wanted(kChanUart0) && uart_iir_id(uart[0]) != 0x01)
            raw |= 1u << kChanUart0;
        if (wanted(kChanUart1) && uart_iir_id(uart[1]) != 0x01)
            raw |= 1u << kChanUart1;
        if (spint & 1)
            raw |= 1u << kChanSpi0;
        if (ilr & 3)
            raw |= 1u << kChanRtc;
        raw |= extint_flags() << kChanEint0;
        return raw & want;
    }
    uint32_t irq_status() const
    {
        uint32_t enabled = int_enable & ~int_select;
        return enabled ? raw_interrupts(enabled) : 0;
    }
    uint32_t fiq_status() const
    {
        uint32_t enabled = int_enable & int_select;
        return enabled ? raw_interrupts(enabled) : 0;
    }

    // The highest-priority vectored slot that may interrupt now (kVectorSlots: none).
    unsigned active_slot() const
    {
        uint32_t status = irq_status();
        if (status == 0)
            return kVectorSlots;
        unsigned limit = in_service.empty() ? kVectorSlots : in_service.back();
        for (unsigned s = 0; s < kVectorSlots && s < limit; ++s) {
            if ((vect_cntl[s] & 0x20) && ((status >> (vect_cntl[s] & 0x1F)) & 1))
                return s;
        }
        return kVectorSlots;
    }

    bool irq_known() const
    {
        return irq_activity == activity - spi_activity && irq_eints == eint_latched && irq_spint == spint;
    }
    __attribute__((noinline, cold)) bool refresh_irq()
    {
        irq_activity = activity - spi_activity;
        irq_eints = eint_latched;
        irq_spint = spint;
        irq_raised = !asleep && active_slot() < kVectorSlots;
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

    Time next_event()
    {
        Time m = other_events();
        if (spi_busy && spi_done < m)
            m = spi_done;
        return m;
    }

    Time other_events()
    {
        if (!others_changed && others_event > now && !interactive)
            return others_event;
        others_changed = false;
        others_event = find_other_events();
        return others_event;
    }

    Time find_other_events()
    {
        Time m = gps.next_byte_time();
        Time r = radio.next_byte_time(now);
        if (r < m)
            m = r;
        for (const Uart& u : uart)
            if (u.shifting && u.shift_end < m)
                m = u.shift_end;
        if (rtc_next_tick < m)
            m = rtc_next_tick;
        if (!pll_locked && pll_lock_time < m)
            m = pll_lock_time;
        if (wd_running && !asleep && wd_deadline < m)
            m = wd_deadline;
        Time l = line_change_after(now);
        if (l < m)
            m = l;
        return m;
    }

    void serve_events()
    {
        // An instant at which only SPI0 finishes a byte changes nothing else:
        // no other device, no pin, no line (those have their events in
        // others_event, which is still ahead).
        if (spi_busy && spi_done <= now && !others_changed && others_event > now && !pins_changed && !interactive) {
            finish_spi_byte();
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
        while (rtc_counting() && rtc_next_tick <= now && ++guard < kMaxEventsAtOneTime)
            rtc_do_tick();
        if (!pll_locked && pll_lock_time <= now) {
            pll_locked = true;
            clock_changed();
            ++activity;
        }
        if (spi_busy && spi_done <= now)
            finish_spi_byte();
        if (wd_running && !asleep && wd_deadline <= now)
            wd_timeout();
        update_pins(now);
        if (guard >= kMaxEventsAtOneTime)
            set_fault("a device keeps sending without time passing");
    }

    void finish_spi_byte()
    {
        spi_busy = false;
        spif = true;
        if (spcr & 0x80)
            spint |= 1;
        ++activity;
        ++spi_activity;
    }

    void advance_to(Time t)
    {
        unsigned same = 0;
        while (!reset_due) {
            Time e = next_event();
            if (e > t)
                break;
            if (e <= now) {
                if (++same > kMaxEventsAtOneTime) {
                    set_fault("device events do not move on");
                    return;
                }
                e = now;
            } else {
                same = 0;
            }
            now = e;
            serve_events();
            if (!fault.empty())
                return;
        }
        if (!reset_due && t > now)
            now = t;
    }

    Time next_wake()
    {
        if (extint_flags() & intwake & 0xF)
            return now;
        Time m = kNever;
        if ((intwake & kIntwakeRtc) && ((int_enable >> kChanRtc) & 1))
            m = rtc_next_interrupt();
        for (unsigned n : {1u, 3u}) {
            if (((intwake >> n) & 1) == 0 || eint_active(n, now) < 0)
                continue;
            bool edge = (extmode >> n) & 1;
            if (!edge && eint_active(n, now) == 1)
                return now;
            Time t = now;
            for (unsigned i = 0; i < 100000 && t < m; ++i) {
                t = line_change_after(t);
                if (t == kNever || t >= m)
                    break;
                if (eint_active(n, t) == 1) {
                    m = t;
                    break;
                }
            }
        }
        return m;
    }

    // ---- reset ------------------------------------------------------------------
    void reset_registers()
    {
        mamcr = 0;
        mamtim = 7;
        vpbdiv = 0;
        pcon = 0;
        pconp = kPconpReset;
        intwake = extmode = extpolar = eint_latched = 0;
        eint_level.fill(-1);
        pllcon = pllcfg = pll_active_con = pll_active_cfg = 0;
        pll_lock_time = kNever;
        pll_locked = false;
        clock_changed();
        pll_feed = 0;
        asleep = false;
        idle = false;
        power_changed();
        pinsel0 = pinsel1 = pinsel2 = 0;
        io0_latch = io0_dir = io1_latch = io1_dir = 0;
        for (Uart& u : uart) {
            UartStats keep = u.stats;
            u = Uart{};
            u.stats = keep;
        }
        spcr = spccr = spint = sp_rx = 0;
        spif = wcol = spif_seen = spi_busy = false;
        wdmod = 0;
        wdtc = 0xFF;
        wd_feed = 0;
        wd_running = reset_due = false;
        wd_deadline = kNever;
        int_select = int_enable = soft_int = protection = def_vect_addr = 0;
        vect_addr.fill(0);
        vect_cntl.fill(0);
        in_service.clear();
        ++activity;
        others_changed = true;
        pins_changed = true;
        interactive = radio.interactive();
        update_pins(now);
    }

    // ---- register dispatch ------------------------------------------------------
    // The value of one of the status registers that polling loops read, when
    // reading it now has no effect (it changes nothing, activity included).
    // false for every other register, and when the read has an effect.
    bool quiet_read(uint32_t a, uint32_t* v) const
    {
        switch (a) {
            case kS0SPSR:
                if (spif)
                    return false;
                *v = wcol ? 0x40u : 0;
                return true;
            case kIO0PIN:
                *v = io0_pins(now);
                return true;
            case kIO1PIN:
                *v = io1_pins();
                return true;
            case kUART0 + 0x14:
            case kUART1 + 0x14: {
                const Uart& u = uart[a == kUART1 + 0x14];
                if (u.oe || u.fe)
                    return false;
                *v = uart_lsr(u);
                return true;
            }
            case kUART0:
            case kUART1: {
                const Uart& u = uart[a == kUART1];
                if (u.dlab())
                    *v = u.dll;
                else if (u.rx.empty())
                    *v = 0;
                else
                    return false;
                return true;
            }
            default:
                return false;
        }
    }

    bool read_status(uint32_t a, uint32_t* v)
    {
        if (quiet_read(a, v))
            return true;
        if (a == kS0SPSR) {
            *v = spi_read_status();
            return true;
        }
        if (a == kS0SPDR) {
            *v = spi_read_data();
            return true;
        }
        return false;
    }

    uint32_t read_reg(uint32_t a)
    {
        uint32_t quiet;
        if (quiet_read(a, &quiet))
            return quiet;
        // Most other reads are of SPI0, taking a card byte.
        if (a == kS0SPSR)
            return spi_read_status();
        if (a == kS0SPDR)
            return spi_read_data();
        if (a >= kUART0 && a < kUART0 + kUartSpan)
            return uart_read(0, a - kUART0, a);
        if (a >= kUART1 && a < kUART1 + kUartSpan)
            return uart_read(1, a - kUART1, a);
        if (a >= kRTC && a < kRTC + kRtcSpan)
            return rtc_read(a - kRTC, a);
        if (a >= kVICVectAddr0 && a < kVICVectAddr0 + 4 * kVectorSlots)
            return vect_addr[(a - kVICVectAddr0) / 4];
        if (a >= kVICVectCntl0 && a < kVICVectCntl0 + 4 * kVectorSlots)
            return vect_cntl[(a - kVICVectCntl0) / 4];
        switch (a) {
            case kMAMCR:
                return mamcr;
            case kMAMTIM:
                return mamtim;
            case kPLLCON:
                return pllcon;
            case kPLLCFG:
                return pllcfg;
            case kPLLSTAT:
                return pll_active_cfg | ((pll_active_con & 1) << 8) | (connected() ? 1u << 9 : 0) |
                       (pll_locked ? 1u << 10 : 0);
            case kPCON:
                return pcon;
            case kPCONP:
                return pconp;
            case kVPBDIV:
                return vpbdiv;
            case kEXTINT:
                return extint_flags();
            case kINTWAKE:
                return intwake;
            case kEXTMODE:
                return extmode;
            case kEXTPOLAR:
                return extpolar;
            case kPINSEL0:
                return pinsel0;
            case kPINSEL1:
                return pinsel1;
            case kPINSEL2:
                return pinsel2;
            case kIO0PIN:
                return io0_pins(now);
            case kIO0SET:
                return io0_latch;
            case kIO0DIR:
                return io0_dir;
            case kIO1PIN:
                return io1_pins();
            case kIO1SET:
                return io1_latch;
            case kIO1DIR:
                return io1_dir;
            case kS0SPCR:
                return spcr;
            case kS0SPSR:
                return spi_read_status();
            case kS0SPDR:
                return spi_read_data();
            case kS0SPCCR:
                return spccr;
            case kS0SPINT:
                return spint;
            case kWDMOD:
                return wdmod;
            case kWDTC:
                return wdtc;
            case kWDTV:
                ++activity;
                if (!wd_running)
                    return wdtc;
                return static_cast<uint32_t>(static_cast<unsigned __int128>(wd_deadline - now) * pclk() / 4 /
                                             kPicosPerSecond);
            case kVICIRQStatus:
                return irq_status();
            case kVICFIQStatus:
                return fiq_status();
            case kVICRawIntr:
                return raw_interrupts();
            case kVICIntSelect:
                return int_select;
            case kVICIntEnable:
                return int_enable;
            case kVICSoftInt:
                return soft_int;
            case kVICProtection:
                return protection;
            case kVICDefVectAddr:
                return def_vect_addr;
            case kVICVectAddr: {
                // The processor takes the interrupt: the slot is in service until
                // VICVectAddr is written.
                unsigned s = active_slot();
                in_service.push_back(s);
                ++activity;
                return s < kVectorSlots ? vect_addr[s] : def_vect_addr;
            }
            default:
                set_fault("unmodelled register read at " + hex(a));
                return 0;
        }
    }

    // `v` holds the written bytes in their lanes, `mask` says which lanes.
    void write_reg(uint32_t a, uint32_t v, uint32_t mask)
    {
        auto merge = [&](uint32_t old) { return (old & ~mask) | (v & mask); };
        if (a == kS0SPDR)
            return spi_write_data(v & 0xFF);
        if (a >= kUART0 && a < kUART0 + kUartSpan)
            return uart_write(0, a - kUART0, v, a);
        if (a >= kUART1 && a < kUART1 + kUartSpan)
            return uart_write(1, a - kUART1, v, a);
        if (a >= kRTC && a < kRTC + kRtcSpan) {
            bool whole = a == kRTC || mask == 0xFFFFFFFFu;  // ILR clears by writing ones
            return rtc_write(a - kRTC, whole ? v : merge(rtc_read(a - kRTC, a)), a);
        }
        if (a >= kVICVectAddr0 && a < kVICVectAddr0 + 4 * kVectorSlots) {
            uint32_t& r = vect_addr[(a - kVICVectAddr0) / 4];
            r = merge(r);
            return;
        }
        if (a >= kVICVectCntl0 && a < kVICVectCntl0 + 4 * kVectorSlots) {
            uint32_t& r = vect_cntl[(a - kVICVectCntl0) / 4];
            r = merge(r) & 0x3F;
            return;
        }
        switch (a) {
            case kMAMCR:
                mamcr = merge(mamcr) & 3;
                return;
            case kMAMTIM:
                mamtim = merge(mamtim) & 7;
                return;
            case kMEMMAP:
                set_fault("MEMMAP is not remapped on this board (write of " + hex(v) + ")");
                return;
            case kPLLCON:
                pllcon = merge(pllcon) & 3;
                return;
            case kPLLCFG:
                pllcfg = merge(pllcfg) & 0x7F;
                return;
            case kPLLFEED:
                pll_feed_byte(v & 0xFF);
                return;
            case kPCON:
                pcon = merge(pcon) & 3;
                if (pcon == 1) {
                    // Idle: the core stops; the peripherals run on.
                    idle = true;
                    power_changed();
                    return;
                }
                if (pcon & 2) {
                    // Power-down stops the oscillator: the PLL is off and disconnected
                    // until the firmware sets it up again.
                    asleep = true;
                    pllcon = pll_active_con = 0;
                    pll_locked = false;
                    pll_lock_time = kNever;
                    clock_changed();
                }
                return;
            case kPCONP:
                pconp = merge(pconp) & 0x1817BE;
                power_changed();
                return;
            case kVPBDIV:
                vpbdiv = merge(vpbdiv) & 3;
                return;
            case kEXTINT:
                eint_latched &= ~(v & 0xF);
                update_eints(now);
                return;
            case kINTWAKE:
                intwake = merge(intwake) & 0xC02F;
                return;
            case kEXTMODE:
                extmode = merge(extmode) & 0xF;
                return;
            case kEXTPOLAR:
                extpolar = merge(extpolar) & 0xF;
                return;
            case kPINSEL0:
                pinsel0 = merge(pinsel0);
                update_pins(now);
                return;
            case kPINSEL1:
                pinsel1 = merge(pinsel1);
                update_pins(now);
                return;
            case kPINSEL2:
                pinsel2 = merge(pinsel2);
                return;
            case kIO0PIN:
                io0_latch = merge(io0_latch);
                update_pins(now);
                return;
            case kIO0SET:
                io0_latch |= v & mask;
                update_pins(now);
                return;
            case kIO0CLR:
                io0_latch &= ~(v & mask);
                update_pins(now);
                return;
            case kIO0DIR:
                io0_dir = merge(io0_dir);
                update_pins(now);
                return;
            case kIO1PIN:
                io1_latch = merge(io1_latch);
                update_pins(now);
                return;
            case kIO1SET:
                io1_latch |= v & mask;
                update_pins(now);
                return;
            case kIO1CLR:
                io1_latch &= ~(v & mask);
                update_pins(now);
                return;
            case kIO1DIR:
                io1_dir = merge(io1_dir);
                update_pins(now);
                return;
            case kS0SPCR:
                spcr = merge(spcr) & 0xF8;
                return;
            case kS0SPDR:
                spi_write_data(v & 0xFF);
                return;
            case kS0SPCCR:
                spccr = merge(spccr) & 0xFF;
                return;
            case kS0SPINT:
                spint &= ~(v & 1);
                return;
            case kWDMOD:
                // WDEN and WDRESET can only be set; a reset clears them.
                wdmod = (wdmod | (v & 3)) & ~((v & 4) ? 0u : 4u);
                return;
            case kWDTC: {
                uint32_t t = merge(wdtc);
                wdtc = t < 0xFF ? 0xFF : t;
                return;
            }
            case kWDFEED:
                wd_feed_byte(v & 0xFF);
                return;
            case kVICIntSelect:
                int_select = merge(int_select);
                return;
            case kVICIntEnable:
                int_enable |= v & mask;
                return;
            case kVICIntEnClr:
                int_enable &= ~(v & mask);
                return;
            case kVICSoftInt:
                soft_int |= v & mask;
                return;
            case kVICSoftIntClear:
                soft_int &= ~(v & mask);
                return;
            case kVICProtection:
                protection = merge(protection) & 1;
                return;
            case kVICVectAddr:
                if (!in_service.empty())
                    in_service.pop_back();
                return;
            case kVICDefVectAddr:
                def_vect_addr = merge(def_vect_addr);
                return;
            default:
                set_fault("unmodelled register write of " + hex(v) + " at " + hex(a));
                return;
        }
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
        s_->set_fault("unaligned " + std::to_string(size) + "-byte read at " + hex(addr));
        return 0;
    }
    unsigned shift = 8 * (addr & 3);
    uint32_t v = s_->read_reg(addr & ~3u) >> shift;
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Chip::write(uint32_t addr, uint32_t value, unsigned size)
{
    if (s_->hook)
        s_->hook(addr, value, s_->now, s_->pc);
    if (addr != kS0SPDR) {
        s_->others_changed = true;
        s_->pins_changed = true;
    }
    if (!lane_ok(addr, size)) {
        s_->set_fault("unaligned " + std::to_string(size) + "-byte write at " + hex(addr));
        return;
    }
    unsigned shift = 8 * (addr & 3);
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
    ++s_->activity;
    if ((addr & ~3u) == kS0SPDR)
        ++s_->spi_activity;
    s_->write_reg(addr & ~3u, (value << shift) & mask, mask);
}

void Chip::advance_to(Time t)
{
    s_->advance_to(t);
}
Time Chip::now() const
{
    return s_->now;
}

bool Chip::read_status(uint32_t addr, uint32_t* value)
{
    return s_->read_status(addr, value);
}

bool Chip::poll_read(Time d, Time until, bool masked, uint32_t addr, uint32_t* value)
{
    State& s = *s_;
    Time t = s.now + d;
    if (s.reset_due || !s.fault.empty() || s.asleep || s.idle || s.interactive || t >= until || s.next_event() <= t)
        return false;
    if (!masked && (s.irq_known() ? s.irq_raised : s.refresh_irq()))
        return false;
    s.now = t;
    if (s.read_status(addr, value))
        return true;
    s.now = t - d;
    return false;
}

bool Chip::advance_quietly(Time d)
{
    State& s = *s_;
    if (s.reset_due || s.next_event() <= s.now + d)
        return false;
    s.now += d;
    return true;
}

Time Chip::next_event_time()
{
    Time e = s_->next_event();
    return e < s_->now ? s_->now : e;
}

Time Chip::cycles_to_time(uint64_t cycles) const
{
    return s_->cycle_time.of(cycles, s_->cclk());
}
uint32_t Chip::cclk_hz() const
{
    return s_->cclk();
}
uint32_t Chip::pclk_hz() const
{
    return s_->pclk();
}
bool Chip::pll_connected() const
{
    return s_->connected();
}

bool Chip::irq_pending() const
{
    // Asked after every register access. What it depends on changes only with
    // the activity count, but for the external interrupt flags, which the pins
    // can latch at an event without it.
    const State& s = *s_;
    return s.irq_known() ? s.irq_raised : s_->refresh_irq();
}

uint32_t Chip::vector_address() const
{
    unsigned s = s_->active_slot();
    return s < kVectorSlots ? s_->vect_addr[s] : s_->def_vect_addr;
}

bool Chip::fiq_raised() const
{
    return s_->fiq_status() != 0;
}
bool Chip::powered_down() const
{
    return s_->asleep;
}

Time Chip::next_wake_time()
{
    if (!s_->asleep)
        return s_->now;
    return s_->next_wake();
}

bool Chip::sleep(Time limit)
{
    State& s = *s_;
    if (!s.asleep)
        return true;
    Time wake = s.next_wake();
    Time until = wake < limit ? wake : limit;
    // The watchdog counts PCLK, which power-down stops.
    Time start = s.now;
    s.advance_to(until);
    if (s.wd_running && s.wd_deadline != kNever)
        s.wd_deadline += s.now - start;
    s.others_changed = true;
    if (wake > limit || s.now < wake)
        return false;
    s.asleep = false;
    s.pcon = 0;
    s.power_changed();
    ++s.activity;
    s.others_changed = true;
    s.pins_changed = true;
    return true;
}

bool Chip::idle() const
{
    return s_->idle;
}

bool Chip::idle_wait(Time limit)
{
    State& s = *s_;
    unsigned same = 0;
    while (s.idle) {
        if (s.raw_interrupts(s.int_enable) != 0 || s.reset_due || !s.fault.empty()) {
            s.idle = false;
            s.pcon &= ~1u;
            s.power_changed();
            ++s.activity;
            s.others_changed = true;
            return true;
        }
        Time e = s.next_event();
        if (e > limit) {
            s.advance_to(limit);
            return false;
        }
        if (e <= s.now && ++same > kMaxEventsAtOneTime) {
            s.set_fault("device events do not move on while idle");
            continue;
        }
        s.advance_to(e);
    }
    return true;
}

const McuPowerClock& Chip::power_clock() const
{
    return s_->power_clock;
}

bool Chip::reset_due() const
{
    return s_->reset_due;
}
void Chip::reset()
{
    s_->reset_registers();
}
void Chip::devices_changed()
{
    ++s_->activity;
    s_->interactive = s_->radio.interactive();
    s_->others_changed = true;
    s_->pins_changed = true;
}
bool Chip::faulted() const
{
    return !s_->fault.empty();
}
const std::string& Chip::fault() const
{
    return s_->fault;
}
void Chip::clear_fault()
{
    s_->fault.clear();
}
uint64_t Chip::activity() const
{
    return s_->activity;
}
void Chip::set_write_hook(WriteHook hook)
{
    s_->hook = std::move(hook);
}
void Chip::set_pc(uint32_t pc)
{
    s_->pc = pc;
}
const Chip::UartStats& Chip::uart_stats(int uart) const
{
    return s_->uart[uart & 1].stats;
}
uint32_t Chip::uart_baud(int uart) const
{
    return s_->baud(s_->uart[uart & 1]);
}

}  // namespace sim
