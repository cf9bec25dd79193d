// Command-line options of the simulator programs (wayfarix-sim and the
// emulator), and setting up the board's devices from them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/chip.h"
#include "sim/devices.h"
#include "sim/sdcard.h"
#include "sim/time.h"

namespace sim {

// One way to make the card misbehave, as given with --card-fault: one of
// the card model's faults (SdCard::Fault) with its numbers.
struct CardFault {
    SdCard::Fault fault = SdCard::Fault::power_cut;
    uint64_t count = 0;  // N: a bus byte, the K-th read or write, the nth frame (0: every one), attempts
    int command = 0;     // command_reject, token_withheld: the command index
};

struct Options {
    enum class ConsoleKind { output_only, none, stdio, pty, script };

    std::string card;           // --card IMAGE ("" and no --new-card: no card in the slot)
    std::string new_card_size;  // --new-card SIZE: make a fresh image first
    std::string card_kind;      // --card-kind mmc|sd1|sd2|sdhc ("": the image's default kind)
    CardTiming card_timing;     // --card-timing PROFILE[,SEED] (instant)
    std::string gps;            // --gps FILE
    bool gps_once = false;      // --gps-once: stop at the end of the capture
    ConsoleKind console = ConsoleKind::output_only;
    std::string console_script;      // --console script:FILE
    Time link_at = kNever;           // --link-at TIME
    uint64_t link_drop_after = 0;    // --link-drop-after BYTES (0: the link stays)
    bool link_follows_port = false;  // --link-follows-port
    uint64_t link_stall_after = 0;   // --link-stall-after BYTES:MS (0: no stall)
    uint64_t link_stall_ms = 0;
    std::vector<std::pair<Time, Time>> flow_blocked;  // --flow-blocked FROM:TO
    std::string inputs;                               // --inputs FILE
    Time until = 60 * kPicosPerSecond;                // --until TIME
    std::string trace;                                // --trace FILE.vcd
    std::string stats;                                // --stats FILE.json
    std::vector<CardFault> card_faults;               // --card-fault SPEC, repeatable
    GpsReceiver::Fault gps_fault{};                   // --gps-fault silent|no-waas-ack (none)
    bool rtc_no_crystal = false;                      // --rtc-fault no-crystal
    RadioModule::Fault radio_fault{};                 // --radio-fault mute (none)
    std::string card_journal;                         // --card-journal FILE: every block the card programs
    std::string branch_cuts;                          // --branch-cuts FILE: cut runs to branch off (wayfarix-sim)
    std::string branch_dir = ".";                     // --branch-dir DIR: where they leave their card and stats
    std::string energy_table;                         // --energy-table FILE: currents for the energy account
    double battery_mah = 0;                           // --battery MAH (0: the default cell)
    bool help = false;                                // --help
};

// The card image used when --new-card is given without --card.
constexpr const char* kDefaultCardName = "card.img";

// One command-line option: "--NAME VALUE", "--NAME=VALUE", or the flag
// "--NAME" when it takes no value. A program's options are a table of these;
// the parser and the usage text both come from the table, so an option is
// added in one place.
struct OptionSpec {
    std::string name;   // without the leading "--"
    std::string value;  // the value's name in the usage ("FILE", "TIME"); "" for a flag
    std::string help;   // the usage text; '\n' starts another line of it
    // Takes the value ("" for a flag); false with a message that says what is
    // wrong with the value (the parser puts the option's name in front).
    std::function<bool(const std::string& value, std::string* error)> take;
};

// The options wayfarix-sim and wayfarix-emu share; each row stores into *out.
std::vector<OptionSpec> option_specs(Options* out);

// Parses argv[1..] with getopt_long against `specs` (long options only, by
// their full names; -h is --help). Arguments that are no option go to
// `positional` when it is given, otherwise they are an error. false with a
// one-line message naming the option in *error.
bool parse_command_line(int argc, char** argv, const std::vector<OptionSpec>& specs,
                        std::vector<std::string>* positional, std::string* error);

// parse_command_line over option_specs(out), then the defaults that depend
// on other options (--new-card without --card names kDefaultCardName).
bool parse_options(int argc, char** argv, Options* out, std::string* error);

// "cmd:17:3", "cmd:24", "token:17", "cut:BYTES", "cmd0-idle-after:N", "cmd1-busy:N",
// and the field faults: "power-cut@BYTE", "torn-cut@BYTE", "vanish@BYTE",
// "read-reject@K", "token-never@K", "busy-forever@K", "write-reject@K" (K
// counts block reads or writes from 1; 1 when left out), "no-card",
// "cmd0-never-idle", "cmd1-never-ready", "cmd16-reject", "cmd8-bad-echo", "acmd41-never-ready".
// `why`, when given,
// says what is wrong with a text it refuses.
bool parse_card_fault(const std::string& fault_text, CardFault* out, std::string* why = nullptr);

// The option lines of a usage text, from a table.
std::string usage_lines(const std::vector<OptionSpec>& specs);

// The option summary printed by --help.
std::string usage_text(const std::string& program);

// Checks every file the options name before anything is touched: inputs
// exist and are readable regular files, the card image (or the folder a new
// one goes into) is there, --branch-dir is a folder, and every output file
// (--stats, --trace, --card-journal) is opened for writing now, so a run
// never ends unable to leave its results. false with a one-line message
// naming the option.
bool check_files(const Options& opt, std::string* error);

// Input and output file checks for one option's value, for the programs' own
// options: "--NAME: PATH: why" in *error on failure.
bool check_input_file(const std::string& option, const std::string& path, std::string* error);
bool check_output_file(const std::string& option, const std::string& path, std::string* error);

// Finds tools/mkcard.sh: in the source tree the build came from, or next to
// the running program. "" when neither has it.
std::string find_mkcard();

// Runs mkcard.sh to make a fresh card image of `size` at `path`.
bool make_card(const std::string& path, const std::string& size, std::string* error);

// Sets the devices up as the options say: the console first (so a
// pseudo-terminal's name is the first line of output), the receiver's
// capture and the input script, then a new card if asked, the card image,
// its faults and journal, the link and flow-control. With a pseudo-terminal
// it prints "console: PATH" on stdout. On failure *bad_input (when given)
// says whether a file the user named was at fault (a usage error), rather
// than the card maker or the system.
bool configure_devices(const Options& opt, SdCard& card, GpsReceiver& gps, RadioModule& radio, Inputs& inputs,
                       std::string* error, bool* bad_input = nullptr);

// What the options say of the board parts the chip itself models (the
// real-time clock's crystal), once the chip is built on the devices.
void configure_chip(const Options& opt, Chip& chip);

}  // namespace sim
