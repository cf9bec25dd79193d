// The simulated logger board: the chip model and the devices wired to it,
// and the runner that executes the firmware on them in virtual time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/chip.h"
#include "sim/devices.h"
#include "sim/sdcard.h"
#include "sim/time.h"

namespace sim {

struct World {
    SdCard card;
    GpsReceiver gps;
    RadioModule radio;
    Inputs inputs;
    Timeline timeline;
    Chip chip;            // wired to the devices above
    uint64_t resets = 0;  // watchdog resets seen in this run
    World();
};

// The one simulated board (the firmware itself is one program-wide state).
// Every register access of the firmware asks for it, so the common case is
// one load of a pointer.
World& make_world();
extern World* g_world;
inline World& world()
{
    return g_world ? *g_world : make_world();
}
// Throws the board away and builds a fresh one: new devices, time 0.
void reset_world();

// signal: SIGINT or SIGTERM ended the run early (sim/stop_signal.h).
enum class RunEnd { until_reached, returned, fault, signal };
struct RunResult {
    RunEnd end = RunEnd::fault;
    Time time = 0;      // virtual time at the end
    std::string fault;  // what went wrong, for RunEnd::fault
};

// Runs the firmware from its reset path (program-wide state at its start
// values) until virtual time reaches `until`. A watchdog reset restarts it
// from the reset path in the same run, with the same devices and card.
RunResult run_firmware(Time until);

// Runs one firmware function on the board as it is now, bounded the same
// way (for tests of single operations such as the capture).
RunResult run_call(const std::function<void()>& fn, Time until);

// Ends the run in progress at the current virtual time, as if it had
// reached its end (the board lost its supply). No effect outside a run.
void end_run_now();

// Current virtual time.
Time now();

}  // namespace sim
