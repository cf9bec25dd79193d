// Command-line options of the simulator programs (wayfarix-sim and the
// emulator), and setting up the board's devices from them.
#pragma once

#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/sdcard.h"
#include "sim/time.h"

namespace sim {

// One way to make the card misbehave, as given with --card-fault.
struct CardFault {
    // armed: one of the card's field faults, "KIND[@N]" (SdCard::Fault).
    enum class Kind { fail_command, no_token, cut_power, cmd0_idle_after, cmd1_busy_for, armed };
    Kind kind = Kind::fail_command;
    int command = 0;                                 // fail_command, no_token
    uint64_t count = 0;                              // nth frame (0: every one), byte count or attempts; armed: N
    SdCard::Fault fault = SdCard::Fault::power_cut;  // armed
};

struct Options {
    enum class ConsoleKind { output_only, none, stdio, pty, script };

    std::string card;           // --card IMAGE ("" and no --new-card: no card in the slot)
    std::string new_card_size;  // --new-card SIZE: make a fresh image first
    std::string gps;            // --gps FILE
    bool gps_once = false;      // --gps-once: stop at the end of the capture
    ConsoleKind console = ConsoleKind::output_only;
    std::string console_script;     // --console script:FILE
    Time link_at = kNever;          // --link-at TIME
    uint64_t link_drop_after = 0;   // --link-drop-after BYTES (0: the link stays)
    uint64_t link_stall_after = 0;  // --link-stall-after BYTES:MS (0: no stall)
    uint64_t link_stall_ms = 0;
    std::vector<std::pair<Time, Time>> flow_blocked;  // --flow-blocked FROM:TO
    std::string inputs;                               // --inputs FILE
    Time until = 60 * kPicosPerSecond;                // --until TIME
    std::string trace;                                // --trace FILE.vcd
    std::string stats;                                // --stats FILE.json
    std::vector<CardFault> card_faults;               // --card-fault SPEC, repeatable
    std::string card_journal;                         // --card-journal FILE: every block the card programs
    std::string branch_cuts;                          // --branch-cuts FILE: cut runs to branch off (wayfarix-sim)
    std::string branch_dir = ".";                     // --branch-dir DIR: where they leave their card and stats
    bool help = false;                                // --help
};

// The card image used when --new-card is given without --card.
constexpr const char* kDefaultCardName = "card.img";

// Parses argv[1..]. Options this parser does not know go to `unknown` when
// it is given (so the emulator can add its own), otherwise they are an
// error. false with a message in *error on a bad option or value.
bool parse_options(int argc, char** argv, Options* out, std::string* error,
                   std::vector<std::string>* unknown = nullptr);

// "cmd:17:3", "cmd:24", "token:17", "cut:BYTES", "cmd0-idle-after:N", "cmd1-busy:N",
// and the field faults: "power-cut@BYTE", "torn-cut@BYTE", "vanish@BYTE",
// "read-reject@K", "token-never@K", "busy-forever@K", "write-reject@K" (K
// counts block reads or writes from 1; 1 when left out), "no-card",
// "cmd0-never-idle", "cmd1-never-ready", "cmd16-reject".
bool parse_card_fault(const std::string& fault_text, CardFault* out);

// The option summary printed by --help and after a usage error.
std::string usage_text(const std::string& program);

// Finds tools/mkcard.sh: in the source tree the build came from, or next to
// the running program. "" when neither has it.
std::string find_mkcard();

// Runs mkcard.sh to make a fresh card image of `size` at `path`.
bool make_card(const std::string& path, const std::string& size, std::string* error);

// Sets the devices up as the options say: the console first (so a
// pseudo-terminal's name is the first line of output), then a new card if
// asked, the card image, the receiver's capture, the link, flow-control and
// the input script. With a pseudo-terminal it prints "console: PATH" on
// stdout.
bool configure_devices(const Options& opt, SdCard& card, GpsReceiver& gps, RadioModule& radio, Inputs& inputs,
                       std::string* error);

}  // namespace sim
