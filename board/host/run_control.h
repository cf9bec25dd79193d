// What the host side of the board layer shares with the runner (sim/world.cpp):
// the bounds of the current run, the way back to the runner, and the
// firmware's program-wide state.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>

#include "sim/time.h"

namespace host {

// Why the firmware's code was left for the runner.
enum Jump : int { kJumpNone = 0, kJumpUntil = 1, kJumpFault = 2, kJumpReset = 3 };

struct RunControl {
    bool active = false;      // a run is in progress (the jump buffer is valid)
    bool run_main = true;     // after a reset: the firmware starts from its reset path
    bool in_handler = false;  // the IRQ handler is running
    sim::Time until = sim::kNever;
    std::string fault;        // a fault seen by the host side itself
    unsigned idle_reads = 0;  // reads in a row that found nothing changed
    uint64_t last_activity = 0;
    std::jmp_buf jump;
};
extern RunControl g_run_control;
inline RunControl& run_control()
{
    return g_run_control;
}

// Processor clocks that one register access costs, whatever the register.
constexpr uint64_t kRegisterAccessCycles = 8;
// Reads in a row that see nothing change before the host lets time run to
// the chip's next event: the firmware is polling and cannot see anything new
// before then.
constexpr unsigned kIdleReadsBeforeSkip = 4;
// With a console typed at by a person, time never jumps further than this at once.
constexpr sim::Time kInteractiveSkip = 10 * sim::kPicosPerMilli;

// Lets `cycles` processor clocks of firmware code pass.
void charge_cycles(uint64_t cycles);
// After an access: leave for the runner on a fault, the end of the run or a
// watchdog reset; sleep through power-down; take a pending interrupt.
void after_access();
// Leaves the firmware for the runner (aborts when no run is in progress).
[[noreturn]] void leave(Jump why);

// The firmware's writable program-wide variables.
void save_firmware_state_once();
// keep_old false: the state left behind is dropped, not kept reachable (for
// callers that have released the firmware's heap blocks themselves and
// restore many times, such as the fuzz targets).
void restore_firmware_state(bool keep_old = true);
// Bytes of the firmware's initialised and zero-initialised data.
size_t firmware_data_size();
size_t firmware_bss_size();

}  // namespace host
