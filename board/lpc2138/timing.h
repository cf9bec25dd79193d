// Timing facts of the board code that the simulator and the emulator share.
#pragma once

#include <cstdint>

// Processor cycles that one iteration of busy_wait's loop takes on the chip,
// read off the cross-built code (see busy_wait_target.cpp).
constexpr uint32_t kBusyWaitCyclesPerIteration = 5;
