// The handler that turns SIGINT and SIGTERM into the end of the run.
#include "sim/stop_signal.h"

#include <signal.h>

namespace sim {

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

void on_stop_signal(int sig)
{
    g_stop_signal = sig;
}

}  // namespace

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a pacing sleep or poll returns at once. SA_RESETHAND:
    // the next signal finds the default action and ends the program.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace sim
