// The energy account: the currents table, the microcontroller's state clock,
// and the charge of each device from the states its model recorded.
#include <gtest/gtest.h>

#include <string>

#include "sim/devices.h"
#include "sim/energy.h"
#include "sim/sdcard.h"

namespace {

using sim::Time;
constexpr Time kSec = sim::kPicosPerSecond;
constexpr Time kMs = sim::kPicosPerMilli;

// ---- the table ------------------------------------------------------------------

TEST(EnergyTable, DefaultGivesEveryFigureTheAccountUses)
{
    const sim::EnergyTable t = sim::default_energy_table();
    for (const char* name : {"mcu.running", "mcu.peripheral", "mcu.idle", "mcu.power_down", "gps.acquiring",
                             "gps.tracking", "radio.idle", "radio.scan_full", "radio.connected", "radio.sending",
                             "card.idle", "card.transfer", "card.programming", "led"})
        EXPECT_GT(t.mA.count(name), 0u) << name;
    EXPECT_EQ(t.get("mcu.running"), 35.0);
}

TEST(EnergyTable, FileReplacesOnlyTheFiguresItNames)
{
    sim::EnergyTable t;
    std::string error;
    ASSERT_TRUE(sim::parse_energy_table("# mine\n  mcu.running 40.5  # measured\n\nled 0\n", &t, &error)) << error;
    EXPECT_EQ(t.get("mcu.running"), 40.5);
    EXPECT_EQ(t.get("led"), 0.0);
    EXPECT_EQ(t.get("gps.tracking"), sim::default_energy_table().get("gps.tracking"));
}

TEST(EnergyTable, RefusesWhatIsNotAFigure)
{
    const char* bad[] = {"mcu.runing 35\n",  "mcu.running\n",       "mcu.running fast\n",
                         "mcu.running -1\n", "mcu.running 35 mA\n", "led 3x\n"};
    for (const char* text : bad) {
        sim::EnergyTable t;
        std::string error;
        EXPECT_FALSE(sim::parse_energy_table(text, &t, &error)) << text;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    }
}

// ---- the microcontroller --------------------------------------------------------

TEST(McuPowerClock, ChargesEachStretchInTheStateAndAtTheClockItHad)
{
    sim::McuPowerClock m;
    using M = sim::McuPowerClock;
    // Reset: running on the crystal with every peripheral powered (12 of them).
    m.change(2 * kSec, M::running, sim::kCclkHz, 0x318);  // 4 peripherals
    m.change(3 * kSec, M::idle, sim::kCclkHz, 0x318);
    m.change(7 * kSec, M::power_down, sim::kCrystalHz, 0x200);
    m.change(17 * kSec, M::running, sim::kCrystalHz, 0x1817BE);
    const M::Totals t = m.totals(18 * kSec);
    EXPECT_EQ(t.in_state[M::running], 4 * kSec);  // 0-2, 2-3, 17-18
    EXPECT_EQ(t.in_state[M::idle], 4 * kSec);
    EXPECT_EQ(t.in_state[M::power_down], 10 * kSec);
    // The crystal's stretches count a quarter of full speed.
    EXPECT_DOUBLE_EQ(t.full_speed_running_ps, static_cast<double>(2 * kSec / 4 + kSec + kSec / 4));
    // Peripherals draw while clocked, not in power-down.
    EXPECT_DOUBLE_EQ(t.peripheral_ps, static_cast<double>(2 * 12 * kSec + 1 * 4 * kSec + 4 * 4 * kSec + 12 * kSec));
}

// ---- the devices ----------------------------------------------------------------

sim::EnergyReport account(const sim::EnergySources& from, Time end)
{
    return sim::account_energy(sim::default_energy_table(), from, end);
}

TEST(EnergyAccount, LedsAreChargedWhileTheirPinIsLow)
{
    sim::Timeline tl;
    tl.record(1 * kSec, sim::Timeline::Signal::stat0, false);
    tl.record(3 * kSec, sim::Timeline::Signal::stat0, true);
    tl.record(5 * kSec, sim::Timeline::Signal::stat2, false);
    const sim::EnergyReport r = account({nullptr, nullptr, nullptr, nullptr, &tl}, 10 * kSec);
    const double led = sim::default_energy_table().get("led");
    EXPECT_DOUBLE_EQ(r.devices.at("leds").at("stat0"), 2 * led);
    EXPECT_DOUBLE_EQ(r.devices.at("leds").at("stat1"), 0);
    EXPECT_DOUBLE_EQ(r.devices.at("leds").at("stat2"), 5 * led);
    EXPECT_DOUBLE_EQ(r.total_mAs(), 7 * led);
    EXPECT_DOUBLE_EQ(r.average_mA(), 0.7 * led);
}

std::string rmc(const char* time, char status)
{
    return std::string("$GPRMC,") + time + "," + status + ",4807.038,N,01131.000,E,0.5,54.7,220626,,,A*00\r\n";
}

// The receiver acquires from each power-on to the end of its first RMC
// sentence with status A after it.
TEST(EnergyAccount, ReceiverAcquiresUntilItsFirstValidFixAfterEachPowerOn)
{
    sim::GpsReceiver gps;
    const std::string v = rmc("120000.000", 'V'), a = rmc("120001.000", 'A');
    gps.set_stream(v + a + a, false);
    gps.set_startup_delay(kSec);
    gps.power(0, true);
    Time fix = 0;
    for (size_t n = 0; n < v.size() + a.size(); ++n) {
        fix = gps.next_byte_time();
        gps.take_byte();
    }
    ASSERT_EQ(gps.fix_log().size(), 1u);
    EXPECT_EQ(gps.fix_log()[0], fix);
    const Time off = fix + 2 * kSec;
    gps.power(off, false);
    gps.power(off + 10 * kSec, true);  // no fix in this stretch: acquiring to the end
    const Time end = off + 13 * kSec;
    const sim::EnergyReport r = account({nullptr, &gps, nullptr, nullptr, nullptr}, end);
    const sim::EnergyTable t = sim::default_energy_table();
    EXPECT_NEAR(r.devices.at("gps").at("acquiring"), t.get("gps.acquiring") * (sim::to_seconds(fix) + 3), 1e-6);
    EXPECT_NEAR(r.devices.at("gps").at("tracking"), t.get("gps.tracking") * 2, 1e-6);
}

void send(sim::RadioModule& radio, Time t, const std::string& text)
{
    for (char c : text)
        radio.receive(t, static_cast<uint8_t>(c), 115200);
}

// Waiting for a link the module scans for the share of the time its window
// gives: its own window until SI sets one, again after each power-on.
TEST(EnergyAccount, RadioWaitsAtTheScanDutyOfItsWindowThenIsConnected)
{
    sim::RadioModule radio;
    sim::Timeline tl;
    using S = sim::Timeline::Signal;
    tl.record(0, S::radio_power, true);
    radio.power(0, true);
    send(radio, 2 * kSec, "$$$SI,0800\r---");  // full duty from 2 s
    radio.set_link_at(6 * kSec);
    tl.record(6 * kSec, S::radio_link, true);
    send(radio, 7 * kSec, std::string(1152, 'x'));  // 0.1 s of sending at 115200 baud
    tl.record(8 * kSec, S::radio_link, false);
    tl.record(8 * kSec, S::radio_power, false);
    radio.power(8 * kSec, false);
    tl.record(9 * kSec, S::radio_power, true);
    radio.power(9 * kSec, true);
    const sim::EnergyReport r = account({nullptr, nullptr, &radio, nullptr, &tl}, 10 * kSec);
    const sim::EnergyTable t = sim::default_energy_table();
    const double idle = t.get("radio.idle"), full = t.get("radio.scan_full");
    const double own = idle + (full - idle) * sim::kDefaultScanWindow / sim::kScanInterval;
    const auto& radio_mAs = r.devices.at("radio");
    EXPECT_NEAR(radio_mAs.at("waiting"), 2 * own + 4 * full + 1 * own, 1e-6);
    EXPECT_NEAR(radio_mAs.at("connected_sending"), 0.1 * t.get("radio.sending"), 1e-6);
    EXPECT_NEAR(radio_mAs.at("connected_idle"), 1.9 * t.get("radio.connected"), 1e-6);
}

}  // namespace
