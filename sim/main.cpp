// wayfarix-sim: runs the logger's firmware on the simulated board in
// virtual time. See --help for the options.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/continuous.h"
#include "sim/options.h"
#include "sim/stats.h"
#include "sim/stop_signal.h"
#include "sim/world.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

const char* end_word(sim::RunEnd end)
{
    switch (end) {
        case sim::RunEnd::until_reached:
            return "until";
        case sim::RunEnd::returned:
            return "returned";
        case sim::RunEnd::fault:
            return "fault";
        case sim::RunEnd::signal:
            return "signal";
    }
    return "fault";
}

// The cut run this process became, when it is a branch of --branch-cuts.
struct Branch {
    bool active = false;
    std::string card;
    std::string stats;
};
Branch g_branch;

bool read_branch_points(const std::string& path, std::vector<std::pair<sim::SdCard::Fault, uint64_t>>* out,
                        std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "--branch-cuts: cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        sim::CardFault f;
        if (!sim::parse_card_fault(line, &f) ||
            (f.fault != sim::SdCard::Fault::power_cut && f.fault != sim::SdCard::Fault::torn_cut)) {
            *error = "--branch-cuts: not a power-cut@BYTE or torn-cut@BYTE: \"" + line + "\"";
            return false;
        }
        out->emplace_back(f.fault, f.count);
    }
    return true;
}

// Forks the whole board; the copy moves to its own card image and returns
// true, the original waits for it to finish and returns false.
bool fork_cut_run(const std::string& dir, sim::SdCard& card, sim::SdCard::Fault fault, uint64_t point)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        return false;
    }
    const std::string base = dir + "/" + sim::SdCard::fault_name(fault) + "-" + std::to_string(point);
    g_branch.active = true;
    g_branch.card = base + ".img";
    g_branch.stats = base + ".json";
    std::string error;
    if (!card.move_to_copy(g_branch.card, &error)) {
        std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
        _exit(kExitFailure);
    }
    return true;
}

}  // namespace

// The firmware keeps its storage handles on the heap for the life of the
// program; a watchdog reset starts it afresh and forgets them, as the chip
// does. That is not a leak of the simulator, so the leak report stays off.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    sim::Options opt;
    std::string error;
    if (!sim::parse_options(argc, argv, &opt, &error)) {
        std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
        return kExitUsage;
    }
    if (opt.help) {
        std::fputs(sim::usage_text("wayfarix-sim").c_str(), stdout);
        return 0;
    }
    // The currents first: a table that is not one stops the run before any output.
    sim::EnergyTable energy_table = sim::default_energy_table();
    if (!opt.energy_table.empty() && !sim::load_energy_table(opt.energy_table, &energy_table, &error)) {
        std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
        return kExitUsage;
    }

    // Every file is checked, and every output opened, before the card is touched.
    std::vector<std::pair<sim::SdCard::Fault, uint64_t>> points;
    if (!sim::check_files(opt, &error) ||
        (!opt.branch_cuts.empty() && !read_branch_points(opt.branch_cuts, &points, &error))) {
        std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
        return kExitUsage;
    }
    sim::reset_world();
    sim::World& w = sim::world();
    bool bad_input = false;
    if (!sim::configure_devices(opt, w.card, w.gps, w.radio, w.inputs, &error, &bad_input)) {
        std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
        return bad_input ? kExitUsage : kExitFailure;
    }
    sim::configure_chip(opt, w.chip);

    sim::StartupWatch startup;
    if (!opt.card.empty())
        startup.watch(opt.card, w.card);

    // A power cut takes the whole board down: the run ends there.
    w.card.set_clock([] { return sim::now(); });
    w.card.on_power_loss([] { sim::end_run_now(); });
    if (!opt.branch_cuts.empty()) {
        const std::string dir = opt.branch_dir;
        w.card.branch_at(
            points, [dir, &w](sim::SdCard::Fault f, uint64_t point) { return fork_cut_run(dir, w.card, f, point); });
    }

    sim::catch_stop_signals();
    sim::RunResult run = sim::run_firmware(opt.until);
    std::fflush(stdout);

    sim::RunReport report;
    report.time = run.time;
    report.resets = w.resets;
    report.end = w.card.power_lost() ? "power-cut" : end_word(run.end);
    report.fault = run.fault;
    report.card_path = g_branch.active ? g_branch.card : opt.card;
    report.card = &w.card;
    report.gps = &w.gps;
    report.radio = &w.radio;
    report.timeline = &w.timeline;
    report.ps_per_count = sim::ps_per_busy_wait_count();
    report.overrun_bytes = overrun_bytes;
    report.startup = opt.card.empty() ? nullptr : &startup;
    const sim::EnergyReport energy =
        sim::account_energy(energy_table, {&w.chip.power_clock(), &w.gps, &w.radio, &w.card, &w.timeline}, run.time);
    report.energy = &energy;
    if (opt.battery_mah > 0)
        report.battery_mah = opt.battery_mah;

    // Interrupted: the results are written all the same; the status says why the run ended early.
    int rc = run.end == sim::RunEnd::fault    ? kExitFailure
             : run.end == sim::RunEnd::signal ? 128 + sim::g_stop_signal
                                              : 0;
    if (g_branch.active) {
        // A branched cut run leaves only its card and its stats.
        if (!sim::write_stats(g_branch.stats, report, &error)) {
            std::fprintf(stderr, "wayfarix-sim: %s\n", error.c_str());
            rc = kExitFailure;
        }
        return rc;
    }
    if (!opt.trace.empty() && !w.timeline.write_vcd(opt.trace, &error, run.time)) {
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
