// wayfarix-emu: runs the cross-built firmware image on an emulated
// ARM7TDMI-S with the simulated LPC2138 peripherals and board devices.
//
//   wayfarix-emu ELF [the options of wayfarix-sim] [--reglog FILE]
//
// --reglog writes one line per peripheral register write:
//   SECONDS PC ADDRESS VALUE SIZE
// (virtual seconds; PC is the start of the basic block that made the write),
// and a line "SECONDS RESET 0x00000000" where a watchdog reset restarts the
// processor at the reset vector.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/elf.h"
#include "emu/emulator.h"
#include "sim/chip.h"
#include "sim/devices.h"
#include "sim/options.h"
#include "sim/sdcard.h"
#include "sim/stats.h"
#include "sim/stop_signal.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// The emulator's own options, after the ones it shares with wayfarix-sim.
struct EmuOptions {
    std::string reglog;    // --reglog FILE
    bool figures = false;  // --figures
};

// The callbacks store through opt and own, so both objects must still exist when the returned
// specs are used for parsing.
std::vector<sim::OptionSpec> emu_specs(sim::Options* opt, EmuOptions* own)
{
    std::vector<sim::OptionSpec> specs = sim::option_specs(opt);
    specs.push_back({"reglog", "FILE", "every peripheral register write: seconds, PC, address, value, size",
                     [own](const std::string& v, std::string*) {
                         own->reglog = v;
                         return true;
                     }});
    specs.push_back({"figures", "", "print the emulator's instruction counts, speed and the heap's peak on stderr",
                     [own](const std::string&, std::string*) { return own->figures = true; }});
    return specs;
}

std::string usage()
{
    // The specs need somewhere to point, but only their names and help texts are used here, so
    // these objects are never read.
    sim::Options unused;
    EmuOptions unused_own;
    return "usage: wayfarix-emu ELF [options]\n" + sim::usage_lines(emu_specs(&unused, &unused_own)) +
           "TIME: 90s, 1500ms, 10m, 2h or plain seconds.\n";
}

}  // namespace

// Works in stages: parse and check the options, load the image, build the devices, chip and
// emulator, run, then report. Errors before the run return at once, with the usage status for bad
// options or input and the failure status for the rest. After the run nothing returns early, so a
// failed trace or statistics file still leaves the other results written.
int main(int argc, char** argv)
{
    sim::Options opt;
    EmuOptions own;
    std::string error;
    std::vector<std::string> positional;
    if (!sim::parse_command_line(argc, argv, emu_specs(&opt, &own), &positional, &error)) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        return kExitUsage;
    }
    // Handled before the argument count is checked, so --help works without an ELF.
    if (opt.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (positional.size() != 1) {
        // The joined string is a temporary, but it lives until the end of this whole statement, so
        // the pointer from c_str() is valid during the call.
        std::fprintf(stderr, "wayfarix-emu: %s\n",
                     positional.empty() ? "the first argument is the firmware ELF (wayfarix-emu --help)"
                                        : ("one ELF only, not also \"" + positional[1] + "\"").c_str());
        return kExitUsage;
    }
    // A size for a new card without a file name selects the default name. This has to happen
    // before the file checks and device setup, which work from opt.card.
    if (opt.card.empty() && !opt.new_card_size.empty())
        opt.card = sim::kDefaultCardName;
    const std::string elf_path = positional[0];
    if (!opt.branch_cuts.empty()) {
        std::fprintf(stderr, "wayfarix-emu: --branch-cuts is wayfarix-sim's\n");
        return kExitUsage;
    }
    // The currents first: a table that is not one stops the run before any output.
    sim::EnergyTable energy_table = sim::default_energy_table();
    if (!opt.energy_table.empty() && !sim::load_energy_table(opt.energy_table, &energy_table, &error)) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        return kExitUsage;
    }
    // Every file is checked, and every output opened, before the card is touched.
    if (!sim::check_input_file("ELF", elf_path, &error) || !sim::check_files(opt, &error) ||
        (!own.reglog.empty() && !sim::check_output_file("--reglog", own.reglog, &error))) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        return kExitUsage;
    }
    const std::string& reglog_path = own.reglog;
    const bool figures = own.figures;

    emu::ElfImage elf;
    if (!emu::load_elf(elf_path, &elf, &error)) {
        std::fprintf(stderr, "wayfarix-emu: ELF: %s\n", error.c_str());
        return kExitUsage;
    }

    // The emulator keeps references to the image, the chip and the radio, so they are declared
    // before it and are destroyed after it.
    sim::SdCard card;
    sim::GpsReceiver gps;
    sim::RadioModule radio;
    sim::Inputs inputs;
    sim::Timeline timeline;
    bool bad_input = false;
    // bad_input separates a mistake in what the user supplied, reported as a usage error, from a
    // failure while setting up.
    if (!sim::configure_devices(opt, card, gps, radio, inputs, &error, &bad_input)) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        return bad_input ? kExitUsage : kExitFailure;
    }
    sim::Chip chip(card, gps, radio, inputs, timeline);
    sim::configure_chip(opt, chip);
    emu::Emulator em(elf, chip, radio);
    if (!em.init(&error)) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        return kExitFailure;
    }
    // A power cut takes the whole board down: the run ends there.
    card.set_clock([&chip] { return chip.now(); });
    // The callbacks hold references to chip and em, so they can be installed only now that both
    // exist, and before the run that may cut the power.
    card.on_power_loss([&em] { em.end_now(); });
    FILE* reglog = nullptr;
    if (!reglog_path.empty()) {
        reglog = std::fopen(reglog_path.c_str(), "w");
        if (!reglog) {
            std::fprintf(stderr, "wayfarix-emu: cannot write %s\n", reglog_path.c_str());
            return kExitFailure;
        }
        em.set_reglog(reglog);
    }

    sim::StartupWatch startup;
    // Has to be attached before the run starts, or the first card activity would be missed.
    // Without a card file there is nothing to watch, and the report gets a null pointer below.
    if (!opt.card.empty())
        startup.watch(opt.card, card);
    sim::catch_stop_signals();
    // A steady clock is not affected by changes to the system time. Only em.run() is timed, so
    // loading and reporting do not lower the speed figure.
    auto wall_start = std::chrono::steady_clock::now();
    std::string fault;
    emu::Emulator::End end = em.run(opt.until, &fault);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Pushes out buffered standard output before the messages on stderr, which is not buffered in
    // the same way.
    std::fflush(stdout);
    // The emulator still holds this FILE pointer, so it must not run again after the close.
    if (reglog)
        std::fclose(reglog);

    sim::RunReport report;
    report.time = em.now();
    report.resets = em.figures().resets;
    // A signal counts as the reason only if the run stopped short of its target time with no fault
    // or power cut. One that arrives as the run reaches opt.until leaves it a normal end.
    const bool interrupted =
        end != emu::Emulator::End::fault && !card.power_lost() && sim::stop_requested() && em.now() < opt.until;
    // The order sets the priority: a fault hides a power cut, and either hides a signal.
    report.end = end == emu::Emulator::End::fault ? "fault"
                 : card.power_lost()              ? "power-cut"
                 : interrupted                    ? "signal"
                                                  : "until";
    report.fault = fault;
    report.card_path = opt.card;
    report.card = &card;
    report.gps = &gps;
    report.radio = &radio;
    report.timeline = &timeline;
    report.ps_per_count = sim::ps_per_busy_wait_count();
    report.startup = opt.card.empty() ? nullptr : &startup;
    // Charges the recorded activity against the current table up to the final virtual time. The
    // report takes a pointer to the result, so this object must last until the summary is printed.
    const sim::EnergyReport energy =
        sim::account_energy(energy_table, {&chip.power_clock(), &gps, &radio, &card, &timeline}, em.now());
    report.energy = &energy;
    if (opt.battery_mah > 0)
        report.battery_mah = opt.battery_mah;
    // Reads the firmware's own counter from emulated memory after the run. If the image lacks the
    // symbol or its address is not mapped, the report keeps its default.
    uint32_t overrun_addr = 0, overrun = 0;
    if (elf.find("overrun_bytes", &overrun_addr) && em.read_word(overrun_addr, &overrun))
        report.overrun_bytes = overrun;

    // Interrupted: the results are written all the same; the status says why the run ended early.
    int rc = end == emu::Emulator::End::fault ? kExitFailure : interrupted ? 128 + sim::g_stop_signal : 0;
    if (!fault.empty())
        std::fprintf(stderr, "wayfarix-emu: %s\n", fault.c_str());
    // A failed write replaces the status even after a signal, so 130 becomes 1.
    if (!opt.trace.empty() && !timeline.write_vcd(opt.trace, &error, em.now())) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        rc = kExitFailure;
    }
    if (!opt.stats.empty() && !sim::write_stats(opt.stats, report, &error)) {
        std::fprintf(stderr, "wayfarix-emu: %s\n", error.c_str());
        rc = kExitFailure;
    }
    // Goes to stderr, apart from the summary on stdout. The averages and the speed test their
    // divisor first, so a run without interrupts prints 0.0 per entry. Speed is virtual over wall
    // time: 600 s simulated in 12 s prints 50.0x.
    if (figures) {
        const emu::Figures& f = em.figures();
        std::fprintf(stderr,
                     "figures: instructions %llu, reset to main %llu, IRQ entries %llu, ISR instructions %llu "
                     "(%.1f per entry), UART0 bytes received %llu, half writes %llu (%.0f instructions each), "
                     "busy_wait calls %llu (%llu iterations charged), power-downs %llu, idles %llu, resets %llu, idle "
                     "jumps %llu "
                     "(%.3f s), virtual %.3f s, wall %.3f s, speed %.1fx, heap peak %lld bytes, System stack peak %lld "
                     "of %lld bytes, IRQ stack peak %lld of %lld bytes\n",
                     (unsigned long long)f.instructions, (unsigned long long)f.instructions_to_main,
                     (unsigned long long)f.irq_entries, (unsigned long long)f.isr_instructions,
                     f.irq_entries ? double(f.isr_instructions) / double(f.irq_entries) : 0.0,
                     (unsigned long long)chip.uart_stats(0).bytes_received, (unsigned long long)f.half_writes,
                     f.half_writes ? double(f.half_write_instructions) / double(f.half_writes) : 0.0,
                     (unsigned long long)f.busy_wait_calls, (unsigned long long)f.busy_wait_iterations,
                     (unsigned long long)f.power_downs, (unsigned long long)f.idles, (unsigned long long)f.resets,
                     (unsigned long long)f.idle_jumps, sim::to_seconds(f.idle_jumped), sim::to_seconds(em.now()), wall,
                     wall > 0 ? sim::to_seconds(em.now()) / wall : 0.0, (long long)f.heap_peak,
                     (long long)f.system_stack_peak, (long long)f.system_stack_size, (long long)f.irq_stack_peak,
                     (long long)f.irq_stack_size);
    }
    // Printed whatever the status, so a faulted or interrupted run still shows how far it got.
    std::printf("\n%s", sim::exit_summary(report).c_str());
    return rc;
}
