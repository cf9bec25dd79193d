// SIGINT (Ctrl-C) and SIGTERM end a run of wayfarix-sim or wayfarix-emu as
// its end time would: the engine stops at the next register access or basic
// block, and the program writes its statistics and trace as after any run,
// with the card image as it stands. A second signal ends the program at once.
#pragma once

#include <csignal>

namespace sim {

extern volatile std::sig_atomic_t g_stop_signal;  // the signal that asked for the end; 0: none

// Installs the handler for SIGINT and SIGTERM.
void catch_stop_signals();

inline bool stop_requested()
{
    return g_stop_signal != 0;
}

}  // namespace sim
