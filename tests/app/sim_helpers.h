// Small helpers for the application tests on the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/world.h"

namespace apptest {

// Runs fn on a fresh board and expects it to return within the time.
inline void run_returning(const std::function<void()>& fn, double limit_seconds)
{
    const sim::RunResult r = sim::run_call(fn, sim::seconds(limit_seconds));
    ASSERT_EQ(r.end, sim::RunEnd::returned) << "fault: " << r.fault << " at " << sim::to_seconds(r.time) << " s";
}

}  // namespace apptest
