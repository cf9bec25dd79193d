// The real board code on the simulated chip, through the runner: clock and
// serial set-up, counted delays, the receive interrupt, sleeps, the watchdog
// reset and the bounds of a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/capture.h"
#include "app/continuous.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "board/lpc2138/reg_access.h"
#include "board/lpc2138/timing.h"
#include "sim/world.h"

#include <unistd.h>

namespace {

using sim::Time;
constexpr Time kSec = sim::kPicosPerSecond;

struct Runner : ::testing::Test {
    void SetUp() override { sim::reset_world(); }
    sim::World& w() { return sim::world(); }
    sim::RunResult call(const std::function<void()>& fn, double limit = 60)
    {
        return sim::run_call(fn, sim::world().chip.now() + sim::seconds(limit));
    }
};

// setup_uart0 with each rate: the divisor gives the rate at PCLK = 58.9824 MHz;
// a rate outside the table keeps the divisor that was there.
TEST_F(Runner, SerialRatesFollowTheDivisorTable)
{
    const struct {
        int asked;
        uint32_t baud;
    } rows[] = {{1200, 1200},   {2400, 2400},   {4800, 4800},     {9600, 9600}, {19200, 19200},
                {38400, 38400}, {57600, 57600}, {115200, 115200}, {300, 57600}, {0, 57600}};
    ASSERT_EQ(call([] { Initialize(); }).end, sim::RunEnd::returned);
    for (const auto& row : rows) {
        sim::RunResult r = call([&] {
            setup_uart0(57600, 0);
            setup_uart0(row.asked, 0);
        });
        ASSERT_EQ(r.end, sim::RunEnd::returned) << r.fault;
        EXPECT_EQ(w().chip.uart_baud(0), row.baud) << "asked " << row.asked;
    }
}

// busy_wait(n) takes n loop iterations of the chip's loop at the clock of the moment.
TEST_F(Runner, CountedDelayTakesItsLoopClocks)
{
    const struct {
        bool initialized;
        uint32_t count;
        uint32_t hz;
    } rows[] = {{false, 1000000, sim::kCrystalHz}, {true, 1000000, sim::kCclkHz}, {true, 75000, sim::kCclkHz}};
    for (const auto& row : rows) {
        sim::reset_world();
        Time spent = 0;
        sim::RunResult r = call([&] {
            if (row.initialized)
                Initialize();
            Time t0 = sim::now();
            busy_wait(row.count);
            spent = sim::now() - t0;
        });
        ASSERT_EQ(r.end, sim::RunEnd::returned) << r.fault;
        double expect = double{kBusyWaitCyclesPerIteration} * row.count / row.hz;
        EXPECT_NEAR(sim::to_seconds(spent), expect, 1e-6) << row.count;
    }
}

// A polling loop is shortened by jumping to the chip's next event; the jump
// must never make a poll miss the moment it waits for. The clock's first
// second comes one second after it starts, and a byte written right after a
// delay that followed such a poll goes out at once, not at the next event.
TEST_F(Runner, PollingSeesEventsAtTheirTime)
{
    sim::Time started = 0, ticked = 0, sent = 0;
    sim::RunResult r = call([&] {
        Initialize();
        setup_uart0(4800, 0);
        uint8_t h = 0, m = 0, first = 0, s = 0;
        rtc_set_time(0, 0, 0);
        started = sim::now();
        rtc_get_time(&h, &m, &first);
        do
            rtc_get_time(&h, &m, &s);
        while (s == first);
        ticked = sim::now();
        busy_wait(1000);
        while (uart0_thr_empty() == 0) {
        }
        uart0_write('$');
        sent = sim::now();
    });
    ASSERT_EQ(r.end, sim::RunEnd::returned) << r.fault;
    EXPECT_NEAR(sim::to_seconds(ticked - started), 1.0, 0.001);
    EXPECT_LT(sim::to_seconds(sent - ticked), 0.001);
}

TEST_F(Runner, RunEndsAtItsBoundWhilePolling)
{
    sim::RunResult r = sim::run_call([] { get_char(); }, sim::seconds(2.5));
    EXPECT_EQ(r.end, sim::RunEnd::until_reached);
    EXPECT_NEAR(sim::to_seconds(r.time), 2.5, 1e-6);
}

TEST_F(Runner, UnmodelledRegisterEndsTheRunWithAFault)
{
    sim::RunResult r = call([] { reg_read(0xE0004008); });
    EXPECT_EQ(r.end, sim::RunEnd::fault);
    EXPECT_NE(r.fault.find("0xE0004008"), std::string::npos) << r.fault;
}

// Every byte the receiver sends reaches the receive handler while the main
// thread waits in a counted delay or polls an input.
TEST_F(Runner, ReceiveInterruptServesEveryByte)
{
    const std::string nmea = "$GPGGA,1,2,3*00\r\n$GPRMC,4,5,6*00\r\n";
    w().gps.set_startup_delay(0);
    w().gps.set_stream(nmea, false);
    sim::RunResult r = call([] {
        Initialize();
        setup_uart0(4800, 1);
        GPS_on();
        busy_wait(150000);  // about 13 ms of delay loop
        while (RX_in < 34)
            read_input(PIN_LOG_ENABLE);  // then polling
    });
    ASSERT_EQ(r.end, sim::RunEnd::returned) << r.fault;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(RX_ring), nmea.size()), nmea);
    EXPECT_EQ(w().chip.uart_stats(0).overruns, 0u);
    // 34 bytes at 4800 baud after the power-on.
    EXPECT_NEAR(sim::to_seconds(r.time), 34 * 10.0 / 4800, 0.002);
}

struct SleepRow {
    const char* name;
    uint8_t intwake, extint;
    Time trigger_low;  // after the start, kNever: stays high
    Time link_up;
    double woke_at;  // seconds after the start; < 0: still asleep at 30 s
};

class Sleeps : public Runner, public ::testing::WithParamInterface<SleepRow> {};

// The two sleeps of interval logging, built from the board operations: the
// alarm is set 10 s ahead.
TEST_P(Sleeps, WakeOnTheirSources)
{
    const SleepRow row = GetParam();
    if (row.trigger_low != sim::kNever)
        w().inputs.set(row.trigger_low, PIN_TRIGGER, false);
    if (row.link_up != sim::kNever)
        w().radio.set_link_at(row.link_up);
    Time woke = 0;
    uint32_t cclk_after = 0;
    sim::RunResult r = sim::run_call(
        [&] {
            Initialize();
            BT_on();
            rtc_set_time(1, 0, 0);
            rtc_set_alarm(1, 0, 10);
            set_peripheral_power(row.intwake & 0x80 ? PCONP_RTC_ONLY : PCONP_NONE);
            rtc_alarm_interrupt(row.intwake & 0x80 ? 1 : 0);
            power_down(row.intwake, row.extint);
            woke = sim::now();
            cclk_after = sim::world().chip.cclk_hz();
        },
        30 * kSec);
    if (row.woke_at < 0) {
        EXPECT_EQ(r.end, sim::RunEnd::until_reached);
        return;
    }
    ASSERT_EQ(r.end, sim::RunEnd::returned) << r.fault;
    EXPECT_NEAR(sim::to_seconds(woke), row.woke_at, 0.001);
    EXPECT_EQ(cclk_after, sim::kCrystalHz) << "the PLL is disconnected after the wake-up";
}

const Time N = sim::kNever;
INSTANTIATE_TEST_SUITE_P(Board, Sleeps,
                         ::testing::Values(SleepRow{"interval_alarm", 0x88, 0x08, N, N, 10.0},
                                           SleepRow{"interval_link", 0x88, 0x08, N, 4 * kSec, 4.0},
                                           SleepRow{"interval_ignores_trigger", 0x88, 0x08, 3 * kSec, N, 10.0},
                                           SleepRow{"deep_trigger", 0x0A, 0x0A, 3 * kSec, N, 3.0},
                                           SleepRow{"deep_link", 0x0A, 0x0A, N, 6 * kSec, 6.0},
                                           SleepRow{"deep_ignores_alarm", 0x0A, 0x0A, N, N, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A watchdog reset starts the firmware again from its reset path with every
// program-wide variable at its start value; the devices stay as they were.
TEST_F(Runner, WatchdogResetRestoresProgramState)
{
    sim::RunResult r = sim::run_call(
        [] {
            stringSize = 7;
            check_BT = 0;
            RX_in = 123;
            std::memset(GPS_short, 'x', 10);
            Initialize();
            GPS_on();
            watchdog_reset();
        },
        2 * kSec);
    EXPECT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    EXPECT_EQ(w().resets, 1u);
    EXPECT_EQ(stringSize, 500);
    EXPECT_EQ(check_BT, 1);
    EXPECT_EQ(RX_in, 0);
    EXPECT_EQ(GPS_short[0], 0);
    ASSERT_FALSE(w().gps.power_log().empty());
    EXPECT_FALSE(w().gps.power_log().back().second) << "the reset switched the receiver off";
}

TEST_F(Runner, EachRunStartsFromTheResetPath)
{
    stringSize = 9;
    sim::RunResult r = sim::run_firmware(sim::seconds(0.5));
    EXPECT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    EXPECT_EQ(stringSize, 500);
    EXPECT_EQ(w().resets, 0u);
}

// The storage handles that one run allocated are only referenced by the
// program state that the next run overwrites; the leak checker at exit must
// still find them (the test binary fails at exit otherwise).
TEST_F(Runner, RepeatedRunsLeaveNoUnreachableHandles)
{
    const std::string image =
        (std::filesystem::temp_directory_path() / ("chip_runner_" + std::to_string(::getpid()) + ".img")).string();
    std::filesystem::remove(image);
    ASSERT_EQ(std::system(("mkfs.fat -C -F 16 " + image + " 16384 >/dev/null").c_str()), 0);
    std::string error;
    ASSERT_TRUE(w().card.open_image(image, &error)) << error;
    for (int run = 0; run < 3; ++run) {
        sim::RunResult r = sim::run_firmware(sim::now() + sim::seconds(4));
        ASSERT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    }
    EXPECT_GT(w().card.stats().blocks_written, 0u) << "the runs opened files on the card";
    sim::reset_world();
    std::filesystem::remove(image);
}

}  // namespace
