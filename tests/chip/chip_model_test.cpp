// The simulated chip, driven register by register as the firmware would.
#include <gtest/gtest.h>

#include <string>

#include "sim/chip.h"

namespace {

using sim::Time;

// Addresses, written out from the chip's register map.
constexpr uint32_t PLLCON = 0xE01FC080, PLLCFG = 0xE01FC084, PLLSTAT = 0xE01FC088, PLLFEED = 0xE01FC08C;
constexpr uint32_t PCON = 0xE01FC0C0, VPBDIV = 0xE01FC100, EXTINT = 0xE01FC140, INTWAKE = 0xE01FC144,
                   EXTPOLAR = 0xE01FC14C;
constexpr uint32_t PINSEL0 = 0xE002C000, PINSEL1 = 0xE002C004;
constexpr uint32_t IO0PIN = 0xE0028000, IO0SET = 0xE0028004, IO0DIR = 0xE0028008, IO0CLR = 0xE002800C;
constexpr uint32_t IO1SET = 0xE0028014, IO1DIR = 0xE0028018, IO1CLR = 0xE002801C;
// RBR, THR and DLL share offset 0x00, and DLM and IER share 0x04. Which one an access reaches
// depends on its direction and on bit 7 of LCR, so the same address names different registers
// before and after an LCR write.
constexpr uint32_t U0 = 0xE000C000, RBR = 0x00, THR = 0x00, DLL = 0x00, DLM = 0x04, IER = 0x04, FCR = 0x08, LCR = 0x0C,
                   LSR = 0x14;
constexpr uint32_t S0SPCR = 0xE0020000, S0SPSR = 0xE0020004, S0SPDR = 0xE0020008, S0SPCCR = 0xE002000C;
constexpr uint32_t ILR = 0xE0024000, CCR = 0xE0024008, AMR = 0xE0024010, SEC = 0xE0024020, MIN = 0xE0024024,
                   HOUR = 0xE0024028, ALSEC = 0xE0024060, ALMIN = 0xE0024064, ALHOUR = 0xE0024068;
constexpr uint32_t WDMOD = 0xE0000000, WDTC = 0xE0000004, WDFEED = 0xE0000008;
// VICVectAddr0 and VICVectCntl0 belong to the first vector slot; the next slot's registers lie 4
// bytes further on. VICVectAddr without a number is read to enter a handler and written to end it.
constexpr uint32_t VICIntSelect = 0xFFFFF00C, VICIntEnable = 0xFFFFF010, VICVectAddr = 0xFFFFF030,
                   VICVectAddr0 = 0xFFFFF100, VICVectCntl0 = 0xFFFFF200;

constexpr Time kMs = sim::kPicosPerMilli;
constexpr Time kSec = sim::kPicosPerSecond;

// The chip and its devices, with the register helpers the tests use.
struct Board {
    sim::SdCard card;
    sim::GpsReceiver gps;
    sim::RadioModule radio;
    sim::Inputs inputs;
    sim::Timeline timeline;
    // The chip is built from references to the devices above. Members are constructed in order of
    // declaration, so it has to stay last: moved up, it would be handed devices that do not exist
    // yet.
    sim::Chip chip{card, gps, radio, inputs, timeline};

    // Writes a full word and requires that the chip accepted it. The assertion returns from this
    // helper alone, so after a fault the calling test records the failure and runs on. Tests that
    // expect a fault, or need a byte-wide access, call chip.write() directly.
    void w(uint32_t a, uint32_t v)
    {
        chip.write(a, v, 4);
        ASSERT_FALSE(chip.faulted()) << chip.fault();
    }
    uint32_t r(uint32_t a) { return chip.read(a, 4); }
    void at(Time t) { chip.advance_to(t); }
    // The feed pair that makes earlier writes to PLLCFG and PLLCON take effect. Both values must
    // arrive in this order; with 0x56 as the second one the PLL stays as it was.
    void feed()
    {
        w(PLLFEED, 0xAA);
        w(PLLFEED, 0x55);
    }
    // PLL connected at M = 4, PCLK = CCLK: the board's clock plan.
    void full_clock()
    {
        w(PLLCFG, 0x23);
        feed();
        w(PLLCON, 1);
        feed();
        // Connecting has to wait for the lock, which comes kPllLockTime after the feed that
        // enabled the PLL. The value 3 then keeps the enable bit and adds the connect bit, and
        // needs a feed of its own. This call therefore moves the simulated time, so tests take
        // their start times with that in mind.
        at(chip.now() + sim::Chip::kPllLockTime);
        w(PLLCON, 3);
        feed();
        w(VPBDIV, 1);
    }
    // Sets the divisor dlm * 256 + dll. Bit 7 of LCR must be set while DLM and DLL are written and
    // cleared afterwards, or later accesses to THR, RBR and IER would hit the divisor instead. For
    // 0x03, 0x00 the divisor is 768, and 58982400 / (16 * 768) gives 4800 baud.
    void uart0(uint8_t dlm, uint8_t dll)
    {
        w(U0 + LCR, 0x83);
        w(U0 + DLM, dlm);
        w(U0 + DLL, dll);
        w(U0 + FCR, 1);
        w(U0 + LCR, 3);
    }
    // Powers the receiver by driving P0.30 high. Its stream is timed from this moment, so tests
    // that count received bytes set the stream and the UART up first and call this just before
    // they let time pass.
    void gps_on()
    {
        w(IO0DIR, 1u << 30);
        w(IO0SET, 1u << 30);
    }
};

// Joins the fixture with a Board, so that tests use w(), r() and at() as their own. Each test gets
// a new object and thus a chip in its reset state with fresh devices.
struct Bench : ::testing::Test, Board {};

// ---- clock ------------------------------------------------------------------

TEST_F(Bench, PllTakesEffectOnlyAfterFeedAndLock)
{
    EXPECT_EQ(chip.cclk_hz(), sim::kCrystalHz);
    EXPECT_EQ(chip.pclk_hz(), sim::kCrystalHz / 4);  // VPBDIV reset value 0
    w(PLLCFG, 0x23);
    w(PLLCON, 1);
    EXPECT_EQ(r(PLLSTAT) & (1u << 8), 0u) << "PLLE before the feed";
    w(PLLFEED, 0xAA);
    w(PLLFEED, 0x56);
    EXPECT_EQ(r(PLLSTAT) & (1u << 8), 0u) << "a broken feed sequence";
    feed();
    // 0x123 is the configuration 0x23 now in force plus bit 8, PLL enabled. The mask also covers
    // bits 9 and 10, so this checks as well that the PLL is not yet connected or locked.
    EXPECT_EQ(r(PLLSTAT) & 0x7FF, 0x123u);
    // One picosecond before the lock time the bit must be clear, and at the lock time it must be
    // set. So sharp a check works because register accesses through w() and r() do not move the
    // simulated time.
    at(chip.now() + sim::Chip::kPllLockTime - 1);
    EXPECT_EQ(r(PLLSTAT) & (1u << 10), 0u);
    at(chip.now() + 1);
    EXPECT_NE(r(PLLSTAT) & (1u << 10), 0u);
    w(PLLCON, 3);
    EXPECT_FALSE(chip.pll_connected()) << "connect before the feed";
    feed();
    EXPECT_TRUE(chip.pll_connected());
    EXPECT_EQ(chip.cclk_hz(), sim::kCclkHz);
    w(VPBDIV, 1);
    EXPECT_EQ(chip.pclk_hz(), sim::kCclkHz);
    w(VPBDIV, 2);
    EXPECT_EQ(chip.pclk_hz(), sim::kCclkHz / 2);
}

// ---- UART -------------------------------------------------------------------

struct ByteTimeRow {
    const char* name;
    uint8_t dlm, dll;
    Time byte_ps;       // 10 bit times
    const char* heard;  // what the receiver (4800 baud only) takes from the line
};

class UartTiming : public Bench, public ::testing::WithParamInterface<ByteTimeRow> {};

TEST_P(UartTiming, ByteTakesTenBitTimesAndReachesTheDevice)
{
    const ByteTimeRow row = GetParam();
    full_clock();
    gps_on();
    uart0(row.dlm, row.dll);
    Time start = chip.now();
    w(U0 + THR, 'A');
    w(U0 + THR, 'B');
    // Bit 5 says that THR is empty and bit 6 that the whole transmitter is. 'A' went straight to
    // the shift register and 'B' waits behind it, so both bits are clear until 'A' has left the
    // line.
    EXPECT_EQ(r(U0 + LSR) & 0x60, 0u) << "second byte waits in THR";
    // The row's byte time is cut to whole picoseconds: 122880 cycles at 58.9824 MHz are
    // 2083333333.33 ps. The margin of 2 ps on each side absorbs that fraction, even when it is
    // doubled for the second byte.
    at(start + row.byte_ps - 2);
    EXPECT_EQ(r(U0 + LSR) & 0x60, 0u);
    EXPECT_EQ(gps.received(), "");
    at(start + row.byte_ps + 2);
    EXPECT_EQ(r(U0 + LSR) & 0x60, 0x20u) << "THR empty, second byte on the line";
    EXPECT_EQ(chip.uart_stats(0).bytes_sent, 1u);
    at(start + 2 * row.byte_ps + 2);
    EXPECT_EQ(r(U0 + LSR) & 0x60, 0x60u);
    EXPECT_EQ(chip.uart_stats(0).bytes_sent, 2u);
    EXPECT_EQ(gps.received(), row.heard);
}

// Byte times at PCLK = 58.9824 MHz: 160 * divisor / PCLK.
INSTANTIATE_TEST_SUITE_P(Divisors, UartTiming,
                         ::testing::Values(ByteTimeRow{"at4800", 0x03, 0x00, 2083333333, "AB"},
                                           ByteTimeRow{"at115200", 0x00, 0x20, 86805555, ""},
                                           ByteTimeRow{"at1200", 0x0C, 0x00, 8333333333, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RxRow {
    const char* name;
    uint8_t dlm, dll;
    uint64_t taken, framing;
};

// Here the sender is fixed at 4800 baud and the UART's divisor varies, the reverse of UartTiming.
// A byte that comes at the wrong rate counts as a framing error and not as received.
class UartReceive : public Bench, public ::testing::WithParamInterface<RxRow> {};

TEST_P(UartReceive, AcceptsOnlyBytesAtItsOwnRate)
{
    const RxRow row = GetParam();
    full_clock();
    gps.set_startup_delay(0);
    gps.set_stream("$GPRMC\r\n", false);
    uart0(row.dlm, row.dll);
    gps_on();
    // Four byte times, with 1000 ps added for the fraction the constant drops. The stream has
    // eight characters, so exactly "$GPR" has arrived by now, and the fifth is still on the line.
    at(chip.now() + 4 * 2083333333ULL + 1000);
    EXPECT_EQ(chip.uart_stats(0).bytes_received, row.taken);
    EXPECT_EQ(chip.uart_stats(0).framing_errors, row.framing);
    if (row.taken) {
        EXPECT_EQ(r(U0 + LSR) & 1, 1u);
        std::string got;
        // LSR bit 0 stays set while the FIFO holds data, and each read of RBR takes one byte out,
        // so the loop ends when the FIFO is empty.
        while (r(U0 + LSR) & 1)
            got += static_cast<char>(r(U0 + RBR));
        EXPECT_EQ(got, "$GPR");
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, UartReceive,
                         ::testing::Values(RxRow{"at4800", 0x03, 0x00, 4, 0},
                                           RxRow{"at4872_within3pc", 0x02, 0xF5, 4, 0},  // divisor 757
                                           RxRow{"at4965_beyond3pc", 0x02, 0xE6, 0, 4},  // divisor 742
                                           RxRow{"at9600", 0x01, 0x80, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bench, FullReceiveFifoSetsOverrunAndFifoResetEmptiesIt)
{
    full_clock();
    gps.set_startup_delay(0);
    gps.set_stream(std::string(20, 'x'), false);
    uart0(0x03, 0x00);
    gps_on();
    // Seventeen byte times bring one byte more than the FIFO's sixteen places. The last one is
    // dropped and counted as an overrun, not as received.
    at(chip.now() + 17 * 2083333333ULL + 1000);
    EXPECT_EQ(chip.uart_stats(0).bytes_received, 16u);
    EXPECT_EQ(chip.uart_stats(0).overruns, 1u);
    // LSR is read once into a variable because the read itself clears the overrun bit. Testing the
    // two bits with separate reads would lose it.
    uint32_t lsr = r(U0 + LSR);
    EXPECT_EQ(lsr & 3, 3u) << "data ready and overrun";
    EXPECT_EQ(r(U0 + LSR) & 2, 0u) << "reading LSR clears OE";
    w(U0 + FCR, 0x03);
    EXPECT_EQ(r(U0 + LSR) & 1, 0u);
}

// ---- interrupts ---------------------------------------------------------------

TEST_F(Bench, ReceiveInterruptVectorsUntilTheHandlerEndsIt)
{
    full_clock();
    gps.set_startup_delay(0);
    gps.set_stream("ab", false);
    uart0(0x03, 0x00);
    w(VICIntEnable, 1u << 6);
    // 0x26 is the slot's enable bit 0x20 plus source number 6, the UART0 channel that VICIntEnable
    // bit 6 also stands for. Without both, the source would not reach the vector.
    w(VICVectCntl0, 0x26);
    w(VICVectAddr0, 0x1230);
    gps_on();
    at(chip.now() + 2083333333ULL + 1000);
    EXPECT_FALSE(chip.irq_pending()) << "IER bit 0 still clear";
    w(U0 + IER, 1);
    ASSERT_TRUE(chip.irq_pending());
    EXPECT_EQ(r(VICVectAddr), 0x1230u);
    r(U0 + RBR);
    // The second byte arrives while the first interrupt is still in service. Reading RBR removed
    // the first cause, but reading VICVectAddr opened the service, and a write to VICVectAddr is
    // what closes it; the new byte then shows at once.
    at(chip.now() + 2083333333ULL);
    EXPECT_FALSE(chip.irq_pending()) << "in service until VICVectAddr is written";
    w(VICVectAddr, 0);
    EXPECT_TRUE(chip.irq_pending());
    w(VICIntSelect, 1u << 6);
    EXPECT_FALSE(chip.irq_pending()) << "an FIQ-class source never interrupts";
    EXPECT_TRUE(chip.fiq_raised());
}

// Idle mode stops the core until a source the VIC has enabled is raised,
// whatever its class; a source that is raised but not enabled never ends it.
TEST_F(Bench, IdleEndsOnlyOnAnEnabledInterruptSource)
{
    constexpr Time kByte = 2083333333ULL;  // one byte at 4800 baud
    struct Row {
        const char* name;
        uint32_t ier;      // UART0 receive interrupt
        uint32_t pinsel1;  // 1: P0.16 is EINT0
        uint32_t enable;   // VICIntEnable
        uint32_t select;   // VICIntSelect
        Time log_low;      // the logging-enable input goes low then
        Time expect;       // idle ends then (kNever: still idle at 3 s)
    };
    const Time N = sim::kNever;
    const Row rows[] = {
        {"byte_irq_class", 1, 0, 1u << 6, 0, N, kSec + kByte},
        {"byte_fiq_class", 1, 0, 1u << 6, 1u << 6, N, kSec + kByte},
        {"byte_without_vic_enable", 1, 0, 0, 0, N, N},
        {"byte_without_ier", 0, 0, 1u << 6, 1u << 6, N, N},
        {"log_enable_low_on_eint0", 0, 1, 1u << 14, 1u << 14, 2 * kSec, 2 * kSec},
        {"log_enable_low_on_gpio_pin", 0, 0, 1u << 14, 1u << 14, 2 * kSec, N},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new board for each row, since power, clock, pending bytes and idle accounts from one
        // row would otherwise carry over to the next.
        Board b;
        b.full_clock();
        // The start-up delay is left at its default here. The rows count on it being one second:
        // the first byte is complete at kSec + kByte after power-on.
        b.gps.set_stream("ab", false);
        b.uart0(0x03, 0x00);
        b.w(PINSEL1, row.pinsel1);
        b.w(U0 + IER, row.ier);
        b.w(VICIntSelect, row.select);
        b.w(VICIntEnable, row.enable);
        if (row.log_low != N)
            b.inputs.set(row.log_low, 16, false);
        // The stream and the input level were set on the devices themselves, without a register
        // write, so the chip is told that they changed before the core is put to idle.
        b.chip.devices_changed();
        b.gps_on();
        const Time t0 = b.chip.now();
        b.w(PCON, 1);
        ASSERT_TRUE(b.chip.idle());
        // Returns true when an enabled source ended the idle state, and false when the limit came
        // first. In the second case the clock stands exactly at the limit and the core is still
        // idle.
        const bool woke = b.chip.idle_wait(t0 + 3 * kSec);
        const auto& idle = b.chip.power_clock().totals(b.chip.now()).in_state[sim::McuPowerClock::idle];
        if (row.expect == N) {
            EXPECT_FALSE(woke);
            EXPECT_TRUE(b.chip.idle());
            EXPECT_EQ(b.chip.now(), t0 + 3 * kSec);
            EXPECT_EQ(idle, 3 * kSec);
            continue;
        }
        ASSERT_TRUE(woke);
        EXPECT_FALSE(b.chip.idle());
        // The two kinds of row count from different origins. An input level is scheduled in
        // absolute time, so its expected end is absolute too; a byte is timed from the receiver's
        // power-on, which is t0. t0 is not zero, because full_clock() has already waited for the
        // PLL lock.
        EXPECT_EQ(b.chip.now(), (row.log_low != N ? 0 : t0) + row.expect);
        EXPECT_EQ(idle, b.chip.now() - t0) << "the account's idle time is the time the core stood";
        EXPECT_TRUE(b.chip.pll_connected()) << "idle keeps the clock";
    }
}

// ---- RTC ----------------------------------------------------------------------

TEST_F(Bench, ClockCountsOnItsOwnOscillatorAndRaisesTheAlarm)
{
    // Bit 4 selects the clock's own crystal and bit 0, still clear, would let it count. The time
    // is set while the counter stands, so that no tick can fall between the writes.
    w(CCR, 0x10);
    w(HOUR, 12);
    w(MIN, 59);
    w(SEC, 58);
    w(ALHOUR, 13);
    w(ALMIN, 0);
    w(ALSEC, 1);
    // The three clear low bits leave seconds, minutes and hours to be compared; the set bits take
    // the other fields out of the comparison. From 12:59:58 the alarm for 13:00:01 is thus due
    // after three ticks.
    w(AMR, 0xF8);
    w(ILR, 3);
    Time start = chip.now();
    at(start + 5 * kSec);
    EXPECT_EQ(r(SEC), 58u) << "stopped while CLKEN is 0";
    start = chip.now();
    w(CCR, 0x11);
    full_clock();  // the PLL does not change its pace
    // The extra millisecond puts the check safely past the tick. Time is counted from start, which
    // was taken before full_clock(), so the wait for the PLL lock is already included.
    at(start + 2 * kSec + kMs);
    EXPECT_EQ(r(HOUR), 13u);
    EXPECT_EQ(r(MIN), 0u);
    EXPECT_EQ(r(SEC), 0u);
    EXPECT_EQ(r(ILR) & 2, 0u);
    at(start + 3 * kSec + kMs);
    EXPECT_EQ(r(SEC), 1u);
    EXPECT_EQ(r(ILR) & 2, 2u);
    w(ILR, 2);
    EXPECT_EQ(r(ILR) & 2, 0u);
}

// A crystal that never starts: the counter stands with the clock enabled, no
// event ever falls due, and a chip reset does not mend the board part.
TEST_F(Bench, ClockWithADeadCrystalStandsStillUntilTheCrystalStarts)
{
    chip.set_rtc_crystal(false);
    w(CCR, 0x10);
    w(SEC, 7);
    w(CCR, 0x11);
    const Time start = chip.now();
    EXPECT_EQ(chip.next_event_time(), sim::kNever) << "nothing ticks";
    at(start + 10 * kSec);
    EXPECT_EQ(r(SEC), 7u);
    chip.reset();
    // The clock is enabled again after the reset, so that a standing counter can be put down to
    // the crystal alone and not to a cleared CCR.
    w(CCR, 0x11);
    at(start + 20 * kSec);
    EXPECT_EQ(r(SEC), 7u) << "a chip reset leaves the crystal as it was";
    chip.set_rtc_crystal(true);
    // The crystal was started at start + 20 s, so the first tick is due one second later. The
    // twenty seconds without a crystal are not made up for: the counter goes from 7 to 8.
    at(start + 21 * kSec + kMs);
    EXPECT_EQ(r(SEC), 8u) << "the clock counts from the moment its crystal runs";
}

// ---- power-down -----------------------------------------------------------------

struct WakeRow {
    const char* name;
    uint32_t intwake;
    bool rtc_enabled;  // RTC channel enabled at the VIC
    bool eint1_pin;    // P0.3 given to EINT1
    Time trigger_low;  // kNever: stays high
    Time link_up;      // kNever: never
    Time expect;       // wake time after the sleep starts (kNever: still asleep at 60 s)
};

class Wake : public Bench, public ::testing::WithParamInterface<WakeRow> {};

// Asleep at t = 1 s; the alarm is due at 11 s.
TEST_P(Wake, OnlyTheEnabledSourcesWakeTheChip)
{
    const WakeRow row = GetParam();
    const Time t0 = kSec;
    if (row.trigger_low != sim::kNever)
        inputs.set(t0 + row.trigger_low, 3, false);
    if (row.link_up != sim::kNever)
        radio.set_link_at(t0 + row.link_up);
    gps.set_startup_delay(0);
    gps.set_stream("$GPGGA,noise\r\n", true);  // bytes keep arriving: they never wake it
    // The clock starts at t = 0, so its seconds tick on whole seconds.
    w(CCR, 0x10);
    w(HOUR, 1);
    w(MIN, 0);
    w(SEC, 0);
    w(CCR, 0x11);
    full_clock();
    uart0(0x03, 0x00);
    w(IO1DIR, 1u << 16);
    w(IO1SET, 1u << 16);  // radio module powered
    gps_on();
    w(PINSEL0, row.eint1_pin ? 0xC0 : 0);
    w(PINSEL1, 0x300);
    // Bit 3 makes EINT3 active high, since the radio's link signal is high when the link is up.
    // EINT1 keeps active low, which suits a trigger input that goes low.
    w(EXTPOLAR, 0x08);
    w(ALHOUR, 1);
    w(ALMIN, 0);
    w(ALSEC, 11);
    w(AMR, 0xF8);
    w(ILR, 3);
    if (row.rtc_enabled)
        w(VICIntEnable, 1u << 13);
    // The RTC source is put in the FIQ class, so no vector slot is set up for it. Waking depends
    // on the enable bit alone, which the row with rtc_enabled false shows.
    w(VICIntSelect, 1u << 13);
    at(t0);
    // INTWAKE is written as two separate bytes, so w() with its word access does not fit. For
    // 0x8008 the low byte 0x08 carries the external interrupt and the high byte 0x80 carries bit
    // 15, the RTC.
    chip.write(INTWAKE, row.intwake & 0xFF, 1);
    chip.write(INTWAKE + 1, row.intwake >> 8, 1);
    // Clears the external interrupt latches just before the sleep, so that a level seen earlier
    // does not count. A trigger that is still low acts again at once, hence the expected wake
    // after 0 in that row.
    w(EXTINT, 0xF);
    w(PCON, 2);
    ASSERT_TRUE(chip.powered_down());
    // The limit is an absolute time, not a duration. A chip that nothing wakes therefore stands at
    // exactly 60 s, which is 59 s after it fell asleep.
    bool woke = chip.sleep(60 * kSec);
    if (row.expect == sim::kNever) {
        EXPECT_FALSE(woke);
        EXPECT_EQ(chip.now(), 60 * kSec);
        return;
    }
    ASSERT_TRUE(woke);
    EXPECT_EQ(chip.now(), t0 + row.expect);
    // Power-down drops the PLL, unlike idle mode. After a wake the core runs from the bare crystal
    // until the clock set-up is done again.
    EXPECT_FALSE(chip.pll_connected());
    EXPECT_EQ(chip.cclk_hz(), sim::kCrystalHz);
}

const Time N = sim::kNever;
// In intwake, bit 1 is EINT1 (the trigger), bit 3 is EINT3 (the link) and bit 15 is the RTC. With
// 0x8008 both link and alarm may wake the chip, and the link at 4 s comes before the alarm at 10
// s.
INSTANTIATE_TEST_SUITE_P(Sources, Wake,
                         ::testing::Values(WakeRow{"rtc_alarm", 0x8000, true, true, N, N, 10 * kSec},
                                           WakeRow{"rtc_without_vic_enable", 0x8000, false, true, N, N, N},
                                           WakeRow{"rtc_without_bit15", 0x000A, true, true, N, N, N},
                                           WakeRow{"rtc_or_link_link_first", 0x8008, true, true, N, 4 * kSec, 4 * kSec},
                                           WakeRow{"trigger_low", 0x000A, false, true, 3 * kSec, N, 3 * kSec},
                                           WakeRow{"trigger_already_low", 0x000A, false, true, 0, N, 0},
                                           WakeRow{"trigger_on_gpio_pin", 0x000A, false, false, 3 * kSec, N, N},
                                           WakeRow{"trigger_not_enabled", 0x8008, false, true, 3 * kSec, N, N},
                                           WakeRow{"link_up", 0x0008, false, true, N, 7 * kSec, 7 * kSec},
                                           WakeRow{"nothing_enabled", 0x0000, true, true, 3 * kSec, 4 * kSec, N}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- watchdog and reset -------------------------------------------------------------

TEST_F(Bench, WatchdogTimesOutAfterFourPclkPerCountAndResetRestoresRegisters)
{
    gps_on();
    ASSERT_TRUE(gps.powered());
    // Any value other than zero would do: it makes the zero read after the reset a result of the
    // reset and not of an untouched register.
    w(PINSEL0, 0x515C5);
    w(WDTC, 0);  // taken as 0xFF
    w(WDMOD, 3);
    Time start = chip.now();
    w(WDFEED, 0xAA);
    w(WDFEED, 0x55);
    // 0xFF * 4 cycles of PCLK = crystal / 4.
    const Time timeout = 0xFFull * 4 * sim::kPicosPerSecond / (sim::kCrystalHz / 4);
    at(start + timeout - 10000);
    EXPECT_FALSE(chip.reset_due());
    at(start + timeout + 10000);
    ASSERT_TRUE(chip.reset_due());
    chip.reset();
    EXPECT_FALSE(chip.reset_due());
    EXPECT_EQ(r(PINSEL0), 0u);
    EXPECT_EQ(r(IO0DIR), 0u);
    EXPECT_EQ(r(IO0SET), 0u);
    EXPECT_FALSE(gps.powered()) << "the power switch output is off after reset";
    EXPECT_EQ(r(WDMOD), 0u);
}

// Bytes written to a UART just before a watchdog reset: those that finished
// on the line before it reach the device, the rest (the one in the shift
// register and those in the transmit FIFO) are lost with the reset.
struct ResetRow {
    const char* name;
    unsigned uart;
    uint8_t dlm, dll;
    const char* sent;  // written at once, before the watchdog is fed
    uint32_t wdtc;     // time-out: 4 * WDTC PCLK cycles after the feed
    const char* heard;
};

class UartAtReset : public Bench, public ::testing::WithParamInterface<ResetRow> {
protected:
    // UART1 has the same register offsets as UART0 from another base, so one set-up routine serves
    // both kinds of row.
    uint32_t base() const { return GetParam().uart == 0 ? U0 : 0xE0010000; }
    void setup_uart()
    {
        const ResetRow& row = GetParam();
        w(base() + LCR, 0x83);
        w(base() + DLM, row.dlm);
        w(base() + DLL, row.dll);
        w(base() + FCR, 1);
        w(base() + LCR, 3);
    }
    void device_on()
    {
        if (GetParam().uart == 0) {
            gps_on();
        } else {
            w(IO1DIR, 1u << 16);
            w(IO1SET, 1u << 16);
        }
    }
    std::string heard() const { return GetParam().uart == 0 ? gps.received() : radio.to_user(); }
    // Ten bits of 16 divisor clocks each give the factor 160. The multiplication comes before the
    // division to keep the precision; for divisor 768 the product is about 1.2e17, which still
    // fits in 64 bits.
    Time byte_time() const
    {
        const ResetRow& row = GetParam();
        return 160ull * ((row.dlm << 8) | row.dll) * sim::kPicosPerSecond / sim::kCclkHz;
    }
};

TEST_P(UartAtReset, DropsWhatTheTransmitPathStillHeld)
{
    const ResetRow& row = GetParam();
    full_clock();
    device_on();
    setup_uart();
    for (const char* c = row.sent; *c != 0; ++c)
        w(base() + THR, static_cast<uint8_t>(*c));
    // The time-out decides how many bytes get through. With 46080 it is 4 * 46080 = 184320 cycles,
    // one and a half bytes of 122880, so 'A' is complete and 'B' is cut off. The writes above take
    // no simulated time, so the first byte starts together with the watchdog.
    w(WDTC, row.wdtc);
    w(WDMOD, 3);
    w(WDFEED, 0xAA);
    w(WDFEED, 0x55);
    at(chip.now() + 20 * byte_time());
    ASSERT_TRUE(chip.reset_due());
    chip.reset();
    EXPECT_EQ(r(base() + LSR) & 0x60, 0x60u) << "nothing left to send after the reset";

    // The firmware starts again: device and UART as before, then one more byte.
    full_clock();
    device_on();
    setup_uart();
    // Long enough for any byte left over from before the reset to show up at the device. The heard
    // text and the count of sent bytes both outlive the reset, so they still cover the first run.
    at(chip.now() + 20 * byte_time());
    EXPECT_EQ(heard(), row.heard);
    EXPECT_EQ(chip.uart_stats(static_cast<int>(row.uart)).bytes_sent, std::string(row.heard).size());
    w(base() + THR, 'Z');
    at(chip.now() + 2 * byte_time());
    EXPECT_EQ(heard(), std::string(row.heard) + "Z") << "the device hears what is sent after the reset";
}

// At PCLK = 58.9824 MHz a byte takes 122880 cycles at 4800 baud and 5120 at
// 115200; each time-out falls half-way through a byte.
INSTANTIATE_TEST_SUITE_P(
    Uarts, UartAtReset,
    ::testing::Values(ResetRow{"receiverInFirstByte", 0, 0x03, 0x00, "ABC", 15360, ""},
                      ResetRow{"receiverInSecondByte", 0, 0x03, 0x00, "ABC", 46080, "A"},
                      ResetRow{"radioInFirstByte", 1, 0x00, 0x20, "\r\n", 640, ""},
                      ResetRow{"radioInLastByte", 1, 0x00, 0x20, "Resetting...\r\n", 17280, "Resetting...\r"},
                      ResetRow{"radioWithFullFifo", 1, 0x00, 0x20, "0123456789abcdefg", 3200, "01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bench, FeedWithoutEnableDoesNotStartTheWatchdog)
{
    w(WDFEED, 0xAA);
    w(WDFEED, 0x55);
    at(10 * kSec);
    EXPECT_FALSE(chip.reset_due());
}

// ---- pins, SPI ----------------------------------------------------------------

TEST_F(Bench, LedsAndPowerSwitchesFollowTheirPins)
{
    using S = sim::Timeline::Signal;
    w(IO1DIR, (1u << 20) | (1u << 16));
    w(IO1SET, 1u << 20);
    EXPECT_TRUE(timeline.level(S::stat0)) << "dark";
    w(IO1CLR, 1u << 20);
    EXPECT_FALSE(timeline.level(S::stat0)) << "lit";
    EXPECT_FALSE(radio.powered());
    w(IO1SET, 1u << 16);
    EXPECT_TRUE(radio.powered());
    EXPECT_TRUE(timeline.level(S::radio_power));
    // The output latch of P1.16 is still set here. Taking away the direction bit is enough to cut
    // the power, because an undriven pin does not hold the switch on.
    w(IO1DIR, 0);
    EXPECT_FALSE(radio.powered()) << "an undriven switch is off";
}

TEST_F(Bench, SpiReachesTheCardOnlyThroughItsPinsAndTakesEightClocksPerDivider)
{
    w(S0SPCR, 0x38);
    w(S0SPCCR, 150);
    uint64_t before = card.stats().spi_bytes;
    // The transfer runs and completes even though the pins are not given to SPI0. The card does
    // not see the byte, and the data register reads back 0xFF.
    w(S0SPDR, 0xFF);
    EXPECT_EQ(card.stats().spi_bytes, before) << "P0.4-P0.6 still GPIO";
    at(chip.now() + sim::kPicosPerMilli);
    EXPECT_EQ(r(S0SPSR) & 0x80, 0x80u);
    EXPECT_EQ(r(S0SPDR), 0xFFu);
    EXPECT_EQ(r(S0SPSR) & 0x80, 0u) << "SPIF cleared by reading SPSR then SPDR";
    w(PINSEL0, 0x1500);
    Time start = chip.now();
    w(S0SPDR, 0xFF);
    // The card gets the byte at the moment of the write, while the status flag follows only after
    // the transfer time: eight bits of 150 PCLK cycles each, with PCLK still at a quarter of the
    // crystal.
    EXPECT_EQ(card.stats().spi_bytes, before + 1);
    const Time transfer = 8ull * 150 * sim::kPicosPerSecond / (sim::kCrystalHz / 4);
    at(start + transfer - 1000);
    EXPECT_EQ(r(S0SPSR) & 0x80, 0u);
    at(start + transfer + 1000);
    EXPECT_EQ(r(S0SPSR) & 0x80, 0x80u);
}

// ---- the short read path ---------------------------------------------------------

// read_status() must give what read() gives and leave the chip as read()
// leaves it; where it declines, read() has an effect read_status() may not
// have. Each row makes a state, then reads one register both ways on two
// benches made alike, and compares the value and what the chip shows after.
struct StatusRow {
    const char* name;
    uint32_t addr;
    bool short_path;  // read_status() takes the read
    void (*setup)(Board& b);
};

// The three SPI set-ups build on each other: a byte still moving, the same byte finished, and
// finished with S0SPSR already read. The last one matters because the next read of S0SPDR then
// clears the flag.
void spi_byte_in_flight(Board& b)
{
    b.w(PINSEL0, 0x1500);
    b.w(S0SPCR, 0x20);
    b.w(S0SPCCR, 8);
    b.w(S0SPDR, 0x51);
}
void spi_byte_done(Board& b)
{
    spi_byte_in_flight(b);
    b.at(b.chip.now() + sim::kPicosPerMilli);
}
void spi_byte_seen(Board& b)
{
    spi_byte_done(b);
    b.r(S0SPSR);
}
void uart_with_bytes(Board& b, size_t n)
{
    b.full_clock();
    b.gps.set_startup_delay(0);
    b.gps.set_stream(std::string(n, 'x'), false);
    b.uart0(0x03, 0x00);
    b.gps_on();
    // One byte time more than there are bytes, so the whole stream has arrived. With n = 20 the
    // FIFO has overflowed by then, which gives the overrun state.
    b.at(b.chip.now() + (n + 1) * 2083333333ULL + 1000);
}

class StatusRead : public ::testing::TestWithParam<StatusRow> {};

TEST_P(StatusRead, GivesWhatAFullReadGivesAndLeavesTheSameChip)
{
    const StatusRow row = GetParam();
    Board fast, full;
    row.setup(fast);
    row.setup(full);
    // A precondition for the rest: the set-ups must have left both chips with the same activity
    // count, or comparing the counts after the reads would say nothing.
    ASSERT_EQ(fast.chip.activity(), full.chip.activity());
    uint32_t v = 0;
    bool taken = fast.chip.read_status(row.addr, &v);
    ASSERT_EQ(taken, row.short_path);
    uint32_t want = full.r(row.addr);
    if (!taken) {
        // Declining is right only if the full read had an effect, and a changed activity count is
        // the proof of one. Without this check read_status() could pass by declining everything.
        EXPECT_NE(full.chip.activity(), fast.chip.activity()) << "declined a read without effect";
        return;
    }
    EXPECT_EQ(v, want);
    EXPECT_EQ(fast.chip.activity(), full.chip.activity());
    EXPECT_EQ(fast.chip.irq_pending(), full.chip.irq_pending());
    // These reads have effects themselves, so they come last and in the same order on both boards.
    // Reading status, data and status again brings out a hidden difference, such as a flag that is
    // ready to be cleared on one chip only.
    for (uint32_t a : {S0SPSR, S0SPDR, S0SPSR, IO0PIN, U0 + LSR, U0 + RBR, U0 + LSR})
        EXPECT_EQ(fast.r(a), full.r(a)) << std::hex << a;
}

// The same address can go either way. LSR is declined when an overrun is set, because reading
// clears it, and RBR when a byte waits, because reading takes it out. With bit 7 of LCR set, that
// address is DLL and the read changes nothing.
INSTANTIATE_TEST_SUITE_P(
    States, StatusRead,
    ::testing::Values(StatusRow{"spsr_byte_in_flight", S0SPSR, true, spi_byte_in_flight},
                      StatusRow{"spsr_byte_done", S0SPSR, true, spi_byte_done},
                      StatusRow{"spdr_after_spsr_saw_the_byte", S0SPDR, true, spi_byte_seen},
                      StatusRow{"spdr_byte_not_seen", S0SPDR, true, spi_byte_done},
                      StatusRow{"io0pin_with_outputs", IO0PIN, true,
                                [](Board& b) {
                                    b.gps_on();
                                    b.w(IO0DIR, 0x80);
                                }},
                      StatusRow{"u0lsr_empty", U0 + LSR, true, [](Board& b) { uart_with_bytes(b, 0); }},
                      StatusRow{"u0lsr_bytes_waiting", U0 + LSR, true, [](Board& b) { uart_with_bytes(b, 3); }},
                      StatusRow{"u0lsr_overrun", U0 + LSR, false, [](Board& b) { uart_with_bytes(b, 20); }},
                      StatusRow{"u0rbr_empty", U0 + RBR, true, [](Board& b) { uart_with_bytes(b, 0); }},
                      StatusRow{"u0rbr_byte_waiting", U0 + RBR, false, [](Board& b) { uart_with_bytes(b, 2); }},
                      StatusRow{"u0dll_behind_dlab", U0 + DLL, true,
                                [](Board& b) {
                                    b.w(U0 + LCR, 0x83);
                                    b.w(U0 + DLL, 7);
                                }},
                      StatusRow{"vicvectaddr_is_no_status", VICVectAddr, false, [](Board&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// poll_read() moves time and reads only when nothing could happen meanwhile
// or needs attention after: otherwise it leaves the chip as it was.
TEST_F(Bench, PollReadDeclinesAnEventInTheWayTheEndOfTheRunAndARaisedInterrupt)
{
    const Time d = 1000000;  // 1 us
    spi_byte_in_flight(*this);
    const Time done = chip.now() + 8ull * 8 * sim::kPicosPerSecond / (sim::kCrystalHz / 4);
    uint32_t v = 0xDEAD;
    at(done - 2 * d);
    // The read would end exactly at the limit, and that already counts as too late. This and the
    // next refusal must leave both the time and v untouched.
    EXPECT_FALSE(chip.poll_read(d, done - d, false, S0SPSR, &v)) << "the run ends with the read";
    EXPECT_FALSE(chip.poll_read(d, sim::kNever, false, VICVectAddr, &v)) << "no status register";
    EXPECT_EQ(chip.now(), done - 2 * d);
    EXPECT_EQ(v, 0xDEADu);
    ASSERT_TRUE(chip.poll_read(d, sim::kNever, false, S0SPSR, &v));
    EXPECT_EQ(chip.now(), done - d);
    EXPECT_EQ(v, 0u);
    // The byte is complete at exactly now + d. An event that falls on the end of the step is
    // enough to decline it, since its effect has to be handled first.
    EXPECT_FALSE(chip.poll_read(d, sim::kNever, false, S0SPSR, &v)) << "the byte ends within the read";
    EXPECT_EQ(chip.now(), done - d);
    w(VICVectCntl0, 0x20 | 10);
    w(VICIntEnable, 1u << 10);
    w(S0SPCR, 0xA0);
    at(done + d);
    ASSERT_TRUE(chip.irq_pending());
    EXPECT_FALSE(chip.poll_read(d, sim::kNever, false, IO0PIN, &v)) << "an interrupt to take";
    // The third argument says that the caller is already in the handler, so a pending interrupt is
    // no reason to stop. Time has moved by one step only, because the refused call before it moved
    // nothing.
    EXPECT_TRUE(chip.poll_read(d, sim::kNever, true, IO0PIN, &v)) << "in the handler";
    EXPECT_EQ(chip.now(), done + 2 * d);
}

// The interrupt state is kept between accesses; it must still follow the
// sources that change without a register write: SPI0's own interrupt flag
// at the end of a byte, and an external interrupt the pins latch at an event.
TEST_F(Bench, InterruptFollowsSpiFlagAndPinLatchesBetweenAccesses)
{
    w(VICVectCntl0, 0x20 | 10);
    w(VICVectAddr0 + 4, 0x40);
    w(VICVectCntl0 + 4, 0x20 | 17);
    w(VICIntEnable, (1u << 10) | (1u << 17));
    w(PINSEL0, 0x1500);
    w(S0SPCR, 0xA0);  // master, interrupt enabled
    w(S0SPCCR, 8);
    w(S0SPDR, 0xFF);
    EXPECT_FALSE(chip.irq_pending());
    at(chip.now() + sim::kPicosPerMilli);
    EXPECT_TRUE(chip.irq_pending()) << "SPI0's flag at the end of the byte";
    w(0xE002001C, 1);  // S0SPINT
    EXPECT_FALSE(chip.irq_pending());

    // The radio link is up; EINT3 counts it only once the polarity says high.
    radio.set_link_at(0);
    w(IO1DIR, 1u << 16);
    w(IO1SET, 1u << 16);
    w(PINSEL1, 0x300);
    w(EXTINT, 0xF);
    EXPECT_FALSE(chip.irq_pending()) << "EINT3 active low, the link is high";
    w(EXTPOLAR, 0x08);
    // The changed polarity alone latches nothing. This second byte gives the chip an event, its
    // completion, at which the pins are looked at again.
    w(S0SPDR, 0xFF);
    at(chip.now() + sim::kPicosPerMilli);
    EXPECT_EQ(r(EXTINT) & 8, 8u) << "latched at the next event";
    EXPECT_TRUE(chip.irq_pending());
}

TEST_F(Bench, CardSelectPinReadsCardDetectAsInputAndTheLatchAsOutput)
{
    EXPECT_EQ(r(IO0PIN) & 0x80, 0u) << "no card: the pin reads low";
    // The latch is set before the pin becomes an output, so that the pin goes high straight away
    // and does not first drive the card select low.
    w(IO0SET, 0x80);
    w(IO0DIR, 0x80);
    EXPECT_EQ(r(IO0PIN) & 0x80, 0x80u);
    w(IO0CLR, 0x80);
    EXPECT_EQ(r(IO0PIN) & 0x80, 0u);
}

// ---- faults ---------------------------------------------------------------------

struct FaultRow {
    const char* name;
    uint32_t addr;
    bool write;
};

class Unmodelled : public Bench, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(Unmodelled, AccessStopsTheRunNamingTheAddress)
{
    const FaultRow row = GetParam();
    // The access goes to the chip directly because w() would report the very fault this test wants
    // as a failure.
    if (row.write)
        chip.write(row.addr, 1, 4);
    else
        chip.read(row.addr, 4);
    ASSERT_TRUE(chip.faulted());
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", row.addr);
    EXPECT_NE(chip.fault().find(hex), std::string::npos) << chip.fault();
}

// The rows cover absent peripherals, gaps inside known blocks and a register that can be written
// but not read. 0xFFFFF240 is VICVectCntl0 + 16 * 4, the first address after the sixteen slots.
INSTANTIATE_TEST_SUITE_P(
    Registers, Unmodelled,
    ::testing::Values(FaultRow{"timer0_read", 0xE0004000, false}, FaultRow{"uart1_msr_read", 0xE0010018, false},
                      FaultRow{"io0clr_read", IO0CLR, false}, FaultRow{"pinsel_gap_write", 0xE002C008, true},
                      FaultRow{"vic_beyond_slots_read", 0xFFFFF240, false}, FaultRow{"flash_read", 0x00001000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bench, ModelledRegistersDoNotFault)
{
    for (uint32_t a : {PLLSTAT, EXTINT, IO0PIN, U0 + LSR, S0SPSR, ILR, WDTC, VICVectAddr0}) {
        chip.read(a, 4);
        EXPECT_FALSE(chip.faulted()) << std::hex << a << " " << chip.fault();
    }
}

}  // namespace
