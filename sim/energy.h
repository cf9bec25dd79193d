// The energy account of a run: how long each device of the board spent in
// each of its states, and the charge that cost at the currents of a table.
//
// The devices and the chip only keep the times (power switches, LEDs and the
// card-select line in the Timeline, the receiver's power-ons and first fixes,
// the radio's scan window and its bytes over the link, the card's programming
// time, the chip's running, idle and power-down time and what PCONP powered);
// this module turns them into charge at the end of a run. The simulator and
// the emulator run the same device models, so both charge the same states.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

class Chip;
class SdCard;
class GpsReceiver;
class RadioModule;
class Timeline;

// Currents in mA, by name ("mcu.running", "gps.tracking", ...). The default
// table (kDefaultEnergyTable in energy.cpp) gives each figure its source; a
// table file has the same form: one "NAME VALUE" per line, '#' comments.
// A file needs to name only the figures it changes.
struct EnergyTable {
    std::map<std::string, double> mA;
    double get(const std::string& name) const;
};
EnergyTable default_energy_table();
const char* default_energy_table_text();
// Reads `path` over the default table. false with a message on an unknown
// name, a malformed line or a negative current.
bool load_energy_table(const std::string& path, EnergyTable* table, std::string* error);
bool parse_energy_table(const std::string& text, EnergyTable* table, std::string* error);

// A typical single-cell lithium-polymer battery of a small logger.
constexpr double kDefaultBatteryMah = 1000.0;

// What the microcontroller did over time, kept by the chip model: its
// state at each moment, the clock it ran at and the peripherals powered.
class McuPowerClock {
public:
    enum State : unsigned { running, idle, power_down, kStates };
    // From `t` on: `state`, the core clock `cclk_hz` and PCONP `pconp`.
    void change(Time t, State state, uint32_t cclk_hz, uint32_t pconp);
    State state() const { return state_; }

    struct Totals {
        Time in_state[kStates] = {};
        // Running time weighted by CCLK over 58.9824 MHz: the time at full
        // speed that draws the same charge.
        double full_speed_running_ps = 0;
        // Sum over the clocked time (running or idle) of the number of
        // peripherals PCONP powered.
        double peripheral_ps = 0;
    };
    Totals totals(Time end) const;

private:
    static void add(Totals* t, State s, uint32_t cclk, uint32_t pconp, Time d);
    State state_ = running;
    uint32_t cclk_hz_ = 14745600;
    uint32_t pconp_ = 0x1817BE;
    Time since_ = 0;
    Totals totals_;
};

// Charge (mAs) per device and state.
struct EnergyReport {
    Time seconds_ps = 0;  // the run's virtual time
    // device -> state -> mAs; devices "mcu", "gps", "radio", "card", "leds".
    std::map<std::string, std::map<std::string, double>> devices;
    double total_mAs() const;
    double average_mA() const;
    double device_mAs(const std::string& device) const;
};

struct EnergySources {
    const McuPowerClock* mcu = nullptr;
    const GpsReceiver* gps = nullptr;
    const RadioModule* radio = nullptr;
    const SdCard* card = nullptr;
    const Timeline* timeline = nullptr;
};
EnergyReport account_energy(const EnergyTable& table, const EnergySources& from, Time end);

// The "energy" object of --stats.
std::string energy_json(const EnergyReport& r);
// "average current: 51.234 mA; battery life on 1000 mAh: 19.5 h (0.81 days)"
std::string energy_summary(const EnergyReport& r, double battery_mah);

// The radio module's inquiry scan: its window, in 0.625 ms slots, is the
// share of each 0x800-slot interval it listens for a link.
constexpr unsigned kScanInterval = 0x800;
constexpr unsigned kDefaultScanWindow = 0x100;  // the module's own until SI sets it

}  // namespace sim
