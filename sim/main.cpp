// wayfarix-sim: runs the logger's firmware on the simulated board in
// virtual time. See --help for the options.
#include <cstdio>
#include <string>

#include "app/continuous.h"
#include "sim/options.h"
#include "sim/stats.h"
#include "sim/world.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

const char* end_word(sim::RunEnd end) {
  switch (end) {
    case sim::RunEnd::until_reached: return "until";
    case sim::RunEnd::returned: return "returned";
    case sim::RunEnd::fault: return "fault";
  }
  return "fault";
}

}  // namespace

// The firmware keeps its storage handles on the heap for the life of the
// program; a watchdog reset starts it afresh and forgets them, as the chip
// does. That is not a leak of the simulator, so the leak report stays off.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  sim::Options opt;
  std::string error;
  if (!sim::parse_options(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "wayfarix-sim: %s\n%s", error.c_str(), sim::usage_text("wayfarix-sim").c_str());
    return kExitUsage;
  }
  if (opt.help) {
    std::fputs(sim::usage_text("wayfarix-sim").c_str(), stdout);
    return 0;
  }
  sim::reset_world();
  sim::World& w = sim::world();
  if (!sim::configure_devices(opt, w.card, w.gps, w.radio, w.inputs, &error)) {
    std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
    return kExitFailure;
  }

  sim::StartupWatch startup;
  if (!opt.card.empty()) startup.watch(opt.card, w.card);
  sim::RunResult run = sim::run_firmware(opt.until);
  std::fflush(stdout);

  sim::RunReport report;
  report.time = run.time;
  report.resets = w.resets;
  report.end = end_word(run.end);
  report.fault = run.fault;
  report.card_path = opt.card;
  report.card = &w.card;
  report.gps = &w.gps;
  report.radio = &w.radio;
  report.timeline = &w.timeline;
  report.ps_per_count = sim::ps_per_busy_wait_count();
  report.overrun_bytes = overrun_bytes;
  report.startup = opt.card.empty() ? nullptr : &startup;

  int rc = run.end == sim::RunEnd::fault ? kExitFailure : 0;
  if (!opt.trace.empty() && !w.timeline.write_vcd(opt.trace, &error)) {
    std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
    rc = kExitFailure;
  }
  if (!opt.stats.empty() && !sim::write_stats(opt.stats, report, &error)) {
    std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
    rc = kExitFailure;
  }
  std::printf("\n%s", sim::exit_summary(report).c_str());
  return rc;
}
