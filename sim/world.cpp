// The one simulated board and the runner that executes the firmware on it.
//
// The firmware runs as plain host code; every register access it makes goes
// through board/host/, which leaves it for the runner (with a long jump) at
// the end of the run, on a fault, or on a watchdog reset, after which the
// runner puts the program-wide variables back and starts it again from its
// reset path.
#include "sim/world.h"

#include <csetjmp>

#include "board/host/run_control.h"
#include "sim/stop_signal.h"

int firmware_main();

namespace sim {

World::World() : chip(card, gps, radio, inputs, timeline) {}

namespace {

std::unique_ptr<World>& the_world()
{
    static std::unique_ptr<World> w;
    return w;
}

const std::function<void()>* g_call = nullptr;

void restart_from_reset(World& w)
{
    host::restore_firmware_state();
    w.chip.reset();
}

RunResult run(Time until, const std::function<void()>* call)
{
    World& w = world();
    host::RunControl& rc = host::run_control();
    RunResult result;
    if (rc.active) {
        result.fault = "a run was started inside a run";
        result.time = w.chip.now();
        return result;
    }
    host::save_firmware_state_once();
    rc.active = true;
    rc.until = until;
    rc.in_handler = false;
    rc.fault.clear();
    rc.idle_reads = 0;
    rc.run_main = call == nullptr;
    g_call = call;
    w.resets = 0;
    w.chip.clear_fault();
    w.chip.devices_changed();
    if (rc.run_main)
        restart_from_reset(w);

    int why = setjmp(rc.jump);
    if (why == host::kJumpReset) {
        ++w.resets;
        rc.in_handler = false;
        rc.run_main = true;
        restart_from_reset(w);
        why = host::kJumpNone;
    }
    if (why == host::kJumpNone) {
        if (w.chip.now() >= until) {
            result.end = RunEnd::until_reached;
        } else {
            if (rc.run_main)
                firmware_main();
            else
                (*g_call)();
            result.end = RunEnd::returned;
        }
    } else if (why == host::kJumpUntil) {
        result.end = stop_requested() && w.chip.now() < until ? RunEnd::signal : RunEnd::until_reached;
    } else {
        result.end = RunEnd::fault;
        result.fault = !rc.fault.empty() ? rc.fault : w.chip.fault();
    }
    rc.active = false;
    rc.in_handler = false;
    rc.until = kNever;
    g_call = nullptr;
    result.time = w.chip.now();
    return result;
}

}  // namespace

World* g_world = nullptr;

World& make_world()
{
    std::unique_ptr<World>& w = the_world();
    if (!w)
        w = std::make_unique<World>();
    g_world = w.get();
    return *w;
}

void reset_world()
{
    std::unique_ptr<World>& w = the_world();
    g_world = nullptr;
    w.reset();
    w = std::make_unique<World>();
    g_world = w.get();
}

RunResult run_firmware(Time until)
{
    return run(until, nullptr);
}

RunResult run_call(const std::function<void()>& fn, Time until)
{
    return run(until, &fn);
}

Time now()
{
    return world().chip.now();
}

void end_run_now()
{
    host::RunControl& rc = host::run_control();
    if (rc.active)
        rc.until = world().chip.now();
}

}  // namespace sim
