// Parsing the simulator's command line and setting up the devices from it.
#include "sim/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Follows symbolic links and says true for a folder as well. A path that cannot be looked up, for
// lack of permission for instance, counts as absent.
bool file_exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Reads a whole decimal number and nothing else: no sign, space, hex or trailing text. The result
// goes to `out` at the very end, so a refused text leaves the caller's value as it was.
bool parse_count(const std::string& text, uint64_t* out)
{
    // Without this test the loop would run zero times and an empty text, such as the part after
    // the colon in "cmd:", would pass as 0.
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // Checked before the multiplication, since unsigned overflow wraps without a sign. The
        // bound is 1844674407370955160, so that ten times it plus a digit of 9 still fits; the
        // largest number accepted is 18446744073709551609.
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// Cuts at every separator and keeps empty parts, so "24:" gives "24" and "", and an empty text
// gives one empty part. Callers rely on that: the number of parts shows the form used, and an
// empty part then fails in parse_count.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        // When no separator is left, the rest of the text becomes the last part and the function
        // returns from inside the loop.
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

}  // namespace

namespace {

// Every fault the card model knows, by its spelling on the command line:
// "NAME", "NAME@N" and "NAME:N[:M]" forms.
enum class FaultForm {
    bare,          // no number
    at_byte,       // @BYTE, required
    at_count,      // @K from 1, 1 when left out
    colon_count,   // :N
    colon_cmd,     // :COMMAND (below 64)
    colon_cmd_nth  // :COMMAND[:NTH] (NTH 0 or none: every frame)
};
// One row of the table that parse_card_fault searches. The form decides which of the two number
// parsers reads the rest of the text and what the numbers mean.
struct FaultSpelling {
    const char* name;
    SdCard::Fault fault;
    FaultForm form;
};
// Names are compared whole, after the text is cut at its first "@" or ":", so "cmd" does not catch
// "cmd0-never-idle" and the order of the rows is free. A new row also needs its spelling in the
// help text of --card-fault.
constexpr FaultSpelling kFaults[] = {
    {"power-cut", SdCard::Fault::power_cut, FaultForm::at_byte},
    {"torn-cut", SdCard::Fault::torn_cut, FaultForm::at_byte},
    {"vanish", SdCard::Fault::vanish, FaultForm::at_byte},
    {"no-card", SdCard::Fault::no_card, FaultForm::bare},
    {"cmd0-never-idle", SdCard::Fault::cmd0_never_idle, FaultForm::bare},
    {"cmd1-never-ready", SdCard::Fault::cmd1_never_ready, FaultForm::bare},
    {"cmd16-reject", SdCard::Fault::cmd16_reject, FaultForm::bare},
    {"read-reject", SdCard::Fault::read_reject, FaultForm::at_count},
    {"token-never", SdCard::Fault::token_never, FaultForm::at_count},
    {"busy-forever", SdCard::Fault::busy_forever, FaultForm::at_count},
    {"write-reject", SdCard::Fault::write_reject, FaultForm::at_count},
    {"cmd8-bad-echo", SdCard::Fault::cmd8_bad_echo, FaultForm::bare},
    {"acmd41-never-ready", SdCard::Fault::acmd41_never_ready, FaultForm::bare},
    {"cmd", SdCard::Fault::command_reject, FaultForm::colon_cmd_nth},
    {"token", SdCard::Fault::token_withheld, FaultForm::colon_cmd},
    {"cut", SdCard::Fault::silent_after, FaultForm::colon_count},
    {"cmd0-idle-after", SdCard::Fault::cmd0_idle_after, FaultForm::colon_count},
    {"cmd1-busy", SdCard::Fault::cmd1_busy, FaultForm::colon_count},
};

// The number after "@" of a fault spelled NAME@N.
bool parse_at_number(const FaultSpelling& f, const std::string& text, CardFault* out, std::string* why)
{
    // Handles the bare, at_byte and at_count forms. Each refusal below fills `why`, which must not
    // be null; the caller takes an empty reason to mean that this function was not reached.
    const std::string name = f.name;
    const size_t at = text.find('@');
    const bool with_byte = f.form == FaultForm::at_byte;
    // The default stands when an at_count fault has no number: "read-reject" strikes at the first
    // read, just like "read-reject@1", while "read-reject@3" gives 3.
    uint64_t n = 1;
    const std::string number = at == std::string::npos ? "" : text.substr(at + 1);
    // The tests run from the missing number to the bad one, so parse_count sees the text only when
    // a number is both present and allowed. Byte positions may be 0; the counted forms start at 1,
    // so "read-reject@0" is refused.
    if (at == std::string::npos) {
        if (with_byte) {
            *why = name + " needs @BYTE, the bus byte it strikes at (" + name + "@38081)";
            return false;
        }
    } else if (f.form == FaultForm::bare) {
        *why = name + " takes no @N";
        return false;
    } else if (!parse_count(number, &n)) {
        *why = name + "@: \"" + number + "\" is not a whole number";
        return false;
    } else if (!with_byte && n == 0) {
        *why = name + "@K counts from 1";
        return false;
    }
    // A bare fault has no position, so its count is 0 and not the default of 1.
    out->count = f.form == FaultForm::bare ? 0 : n;
    return true;
}

// The numbers after ":" of a fault spelled NAME:N[:M].
bool parse_colon_numbers(const FaultSpelling& f, const std::string& text, CardFault* out)
{
    // The first part is the name, already matched by the caller; the numbers are the second part
    // and, for colon_cmd_nth, an optional third. "token:17:2" has three parts where two are the
    // most, and is refused.
    const std::vector<std::string> p = split(text, ':');
    uint64_t a = 0, b = 0;
    const bool command = f.form != FaultForm::colon_count;
    const size_t most = f.form == FaultForm::colon_cmd_nth ? 3 : 2;
    // The size tests come first because p[1] and p[2] exist only if they pass. The limit of 64
    // comes from the six-bit command index of the SD and MMC protocol.
    if (p.size() < 2 || p.size() > most || !parse_count(p[1], &a) || (command && a >= 64) ||
        (p.size() == 3 && !parse_count(p[2], &b)))
        return false;
    // "cmd:24:2" gives command 24 and count 2; "cmd:24" leaves b at 0 and so means every frame of
    // that command. "cut:500" has no command: 500 goes to the count and the command field keeps
    // its default.
    if (command) {
        out->command = static_cast<int>(a);
        out->count = b;  // the frame of that command; 0: every one
    } else {
        out->count = a;
    }
    return true;
}

}  // namespace

// Finds the row by name, lets the parser for its form read the numbers, and copies the result out
// only when all of it was good. It serves both --card-fault and the lines of a --branch-cuts file.
// `why` may be null when the caller words its own message.
bool parse_card_fault(const std::string& fault_text, CardFault* out, std::string* why)
{
    std::string reason;
    // The first of the two signs ends the name. With neither, `sep` is npos and substr takes the
    // whole text as the name.
    const size_t sep = fault_text.find_first_of("@:");
    const std::string name = fault_text.substr(0, sep);
    for (const FaultSpelling& f : kFaults) {
        if (name != f.name)
            continue;
        // Filled in place of `*out`, so that a fault refused halfway leaves the caller's one
        // unchanged.
        CardFault parsed;
        parsed.fault = f.fault;
        const bool colon =
            f.form == FaultForm::colon_count || f.form == FaultForm::colon_cmd || f.form == FaultForm::colon_cmd_nth;
        bool ok = false;
        if (!colon) {
            // A fault of these forms followed by ":" skips the number parser. The reason then
            // stays empty, and the next test reports the whole text as unknown, as for
            // "no-card:3".
            ok = (sep == std::string::npos || fault_text[sep] == '@') &&
                 parse_at_number(f, fault_text, &parsed, &reason);
            if (!ok && reason.empty())
                reason = "unknown fault \"" + fault_text + "\"";
        } else {
            // The wrong sign makes the spelling unknown, while the right sign with bad numbers
            // makes it malformed. "cmd@17" gets the first message, "cmd:99" and "cmd:" the second.
            const bool at_sign = sep != std::string::npos && fault_text[sep] == '@';
            ok = !at_sign && sep != std::string::npos && parse_colon_numbers(f, fault_text, &parsed);
            if (!ok)
                reason = at_sign ? "unknown fault \"" + fault_text + "\""
                                 : "malformed fault \"" + fault_text +
                                       "\" (cmd:N[:NTH] and token:N take a command below 64)";
        }
        if (!ok) {
            if (why)
                *why = reason;
            return false;
        }
        *out = parsed;
        return true;
    }
    if (why)
        *why = "unknown fault \"" + fault_text + "\"";
    return false;
}

namespace {

// Shared by the refusal of a bad time, the message for a missing TIME value and the last line of
// the help, so the accepted forms are worded the same in all three.
const char* const kTimeForms = "TIME: 90s, 1500ms, 10m, 2h or plain seconds";

// Wraps parse_time with a message in the style of the option table. `error` is written without a
// test and must not be null.
bool time_value(const std::string& v, Time* t, std::string* error)
{
    if (parse_time(v, t))
        return true;
    *error = "not a time: \"" + v + "\" (" + kTimeForms + ")";
    return false;
}

// One value of an option that takes a word from a fixed set.
template <typename T>
struct Word {
    const char* name;
    T value;
};

// Takes one of `words` into *field; otherwise says which words there are.
template <typename T, size_t N>
std::function<bool(const std::string&, std::string*)> one_of(T* field, const Word<T> (&words)[N])
{
    // The lambda outlives this call, so it may hold on to nothing local: `field` is copied as a
    // pointer, and `words` refers to the caller's array. That array has to live as long as the
    // option table, which is why the word lists are constants at namespace scope.
    return [field, &words](const std::string& v, std::string* e) {
        for (const Word<T>& w : words) {
            if (v == w.name) {
                *field = w.value;
                return true;
            }
        }
        // Joins the names with commas and a last "or". Two words read "silent or no-waas-ack"; a
        // single word stands alone, because i == 0 is tested before the test for the last one.
        std::string known;
        for (size_t i = 0; i < N; ++i)
            known += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + words[i].name;
        *e = "expected " + known + ", not \"" + v + "\"";
        return false;
    };
}

constexpr Word<GpsReceiver::Fault> kGpsFaults[] = {
    {"silent", GpsReceiver::Fault::silent},
    {"no-waas-ack", GpsReceiver::Fault::no_waas_ack},
};
constexpr Word<bool> kRtcFaults[] = {
    {"no-crystal", true},
};
constexpr Word<RadioModule::Fault> kRadioFaults[] = {
    {"mute", RadioModule::Fault::mute},
};

// A value stored as it is.
std::function<bool(const std::string&, std::string*)> store(std::string* field)
{
    // Accepts any text, even an empty one. Whether a path can be used is found out later, in
    // check_files, once the whole command line is known.
    return [field](const std::string& v, std::string*) {
        *field = v;
        return true;
    };
}

}  // namespace

// The one table behind both parsing and help. Each entry's action writes straight into `*o`, so
// the Options object must outlive the returned table. An empty value name marks a flag without
// argument, and a "\n" in a help text starts a continuation line. An option given twice keeps the
// later value, except the repeatable ones, which append to a vector. The order of the entries is
// the order of the help.
std::vector<OptionSpec> option_specs(Options* o)
{
    using C = Options::ConsoleKind;
    return {
        {"card", "IMAGE", "SD card image in the slot (none: the slot is empty)", store(&o->card)},
        {"new-card", "SIZE",
         "make a fresh card first (at --card, else card.img; overwrites): FAT16 up to 2 GiB,\n"
         "FAT32 in the SD layout above (tools/mkcard.sh)",
         [o](const std::string& v, std::string* e) {
             // Only emptiness is refused here. The size itself is passed on as text to the script
             // that makes the card.
             o->new_card_size = v;
             if (v.empty())
                 *e = "needs a size (32M, 64M, 1G)";
             return !v.empty();
         }},
        {"card-kind", "KIND",
         "mmc | sd1 | sd2 | sdhc: how the card initialises and is addressed\n"
         "(default: sd1 for images up to 2 GiB, sdhc above)",
         [o](const std::string& v, std::string* e) {
             // Parsed only to refuse a bad word early. The text is what gets stored, and
             // configure_devices parses it again; an empty text there means that the option was
             // not given.
             SdCard::Kind k;
             if (!SdCard::parse_kind(v, &k)) {
                 *e = "expected mmc, sd1, sd2 or sdhc, not \"" + v + "\"";
                 return false;
             }
             o->card_kind = v;
             return true;
         }},
        {"card-timing", "PROFILE[,SEED]",
         "how long the card takes to program a block and to find one for a read, in\n"
         "virtual time: " +
             card_timing_names() +
             " (default instant: the bus\n"
             "protocol's own bytes only), or a file of \"write TIME\", \"write-stall N TIME\",\n"
             "\"read TIME\", \"read-stall N TIME\" lines; SEED draws the stalls (default 1)",
         [o](const std::string& v, std::string* e) { return parse_card_timing(v, &o->card_timing, e); }},
        {"gps", "FILE", "NMEA capture the receiver replays (in a loop)", store(&o->gps)},
        {"gps-once", "", "replay the capture once, then stay silent",
         [o](const std::string&, std::string*) { return o->gps_once = true; }},
        {"console", "KIND",
         "output | none | stdio | pty | script:FILE (default output: the firmware's\n"
         "output on stdout and no keys; none: not even the output)",
         [o](const std::string& v, std::string* e) {
             if (v == "stdio") {
                 o->console = C::stdio;
             } else if (v == "pty") {
                 // rfind with position 0 tests for a prefix. The length test refuses "script:"
                 // with no file name behind its seven characters.
                 o->console = C::pty;
             } else if (v.rfind("script:", 0) == 0 && v.size() > 7) {
                 o->console = C::script;
                 o->console_script = v.substr(7);
             } else if (v == "output") {
                 o->console = C::output_only;
             } else if (v == "none") {
                 o->console = C::none;
             } else {
                 *e = "expected output, none, stdio, pty or script:FILE, not \"" + v + "\"";
                 return false;
             }
             return true;
         }},
        {"link-at", "TIME", "the radio link comes up at TIME (never: no link, the default)",
         [o](const std::string& v, std::string* e) {
             if (v == "never") {
                 o->link_at = kNever;
                 return true;
             }
             return time_value(v, &o->link_at, e);
         }},
        {"link-drop-after", "N",
         "the radio link goes down once N bytes reached the console's user side\n"
         "(a pseudo-terminal closes: its user sees a hang-up)",
         [o](const std::string& v, std::string* e) {
             // Zero is refused because configure_devices reads a 0 in this field as "option not
             // given".
             if (parse_count(v, &o->link_drop_after) && o->link_drop_after != 0)
                 return true;
             *e = "expected a count of console bytes, not \"" + v + "\"";
             return false;
         }},
        {"link-follows-port", "",
         "with --console pty: the link is up while a program has the port open, as a\n"
         "Bluetooth serial port connects when the computer opens it and drops when it closes it",
         [o](const std::string&, std::string*) {
             o->link_follows_port = true;
             return true;
         }},
        {"link-stall-after", "N:MS",
         "once N bytes reached the console's user side, the link holds what follows\n"
         "for MS milliseconds of real time, then passes it on",
         [o](const std::string& v, std::string* e) {
             std::vector<std::string> p = split(v, ':');
             // Both numbers must be above zero: a zero byte count would mean "not set" to
             // configure_devices, and a stall of 0 ms would hold nothing back.
             if (p.size() == 2 && parse_count(p[0], &o->link_stall_after) && parse_count(p[1], &o->link_stall_ms) &&
                 o->link_stall_after != 0 && o->link_stall_ms != 0)
                 return true;
             *e = "expected BYTES:MILLISECONDS, not \"" + v + "\"";
             return false;
         }},
        {"flow-blocked", "A:B", "the radio's flow-control line is high from A to B (repeatable)",
         [o](const std::string& v, std::string* e) {
             std::vector<std::string> p = split(v, ':');
             Time a = 0, b = 0;
             // An interval must have some length, so "5s:5s" is refused as well as a reversed one.
             // The size test comes first, as p[1] may not exist.
             if (p.size() != 2 || !parse_time(p[0], &a) || !parse_time(p[1], &b) || b <= a) {
                 *e = "expected FROM:TO with FROM before TO, not \"" + v + "\"";
                 return false;
             }
             o->flow_blocked.emplace_back(a, b);
             return true;
         }},
        {"inputs", "FILE", "input script, lines \"TIME log_enable|trigger high|low\"", store(&o->inputs)},
        {"until", "TIME", "virtual time to run (default 60s)",
         [o](const std::string& v, std::string* e) { return time_value(v, &o->until, e); }},
        {"trace", "FILE.vcd", "write the signal trace", store(&o->trace)},
        {"stats", "FILE.json", "write run statistics", store(&o->stats)},
        {"card-fault", "SPEC",
         "cmd:N[:NTH] | token:N | cut:BYTES | cmd0-idle-after:N | cmd1-busy:N |\n"
         "power-cut@BYTE | torn-cut@BYTE | vanish@BYTE | no-card | cmd0-never-idle |\n"
         "cmd1-never-ready | cmd16-reject | read-reject@K | token-never@K |\n"
         "busy-forever@K | write-reject@K | cmd8-bad-echo | acmd41-never-ready\n"
         "(repeatable; K-th block read/write)",
         [o](const std::string& v, std::string* e) {
             CardFault f;
             // The fault parser words its own reasons, so `e` goes straight in. Faults are
             // appended and later armed in the order given.
             if (!parse_card_fault(v, &f, e))
                 return false;
             o->card_faults.push_back(f);
             return true;
         }},
        {"gps-fault", "KIND",
         "silent | no-waas-ack: the receiver sends nothing at all, or never\n"
         "acknowledges the WAAS command (its sentences still come)",
         one_of(&o->gps_fault, kGpsFaults)},
        {"rtc-fault", "KIND", "no-crystal: the real-time clock's 32.768 kHz crystal never starts",
         one_of(&o->rtc_no_crystal, kRtcFaults)},
        {"radio-fault", "KIND", "mute: the radio module never answers in its command mode",
         one_of(&o->radio_fault, kRadioFaults)},
        {"card-journal", "FILE", "every block the card programs: \"W|T SPI_BYTE TIME_PS ADDRESS HEX\"",
         store(&o->card_journal)},
        {"branch-cuts", "FILE",
         "(wayfarix-sim) run once, and branch off a cut run at every point of FILE\n"
         "(lines \"power-cut@BYTE\" or \"torn-cut@BYTE\"): each is the run that\n"
         "--card-fault with that point would make, and leaves its card and stats\n"
         "as KIND-BYTE.img and KIND-BYTE.json in --branch-dir",
         store(&o->branch_cuts)},
        {"branch-dir", "DIR", "where the runs of --branch-cuts leave their files (default .)", store(&o->branch_dir)},
        {"energy-table", "FILE",
         "currents of the energy account, lines \"NAME mA\" ('#' comments); the\n"
         "default table, with the source of each figure, is in sim/energy.cpp",
         store(&o->energy_table)},
        {"battery", "MAH", "the battery the exit summary reckons the life on (default 1000 mAh)",
         [o](const std::string& v, std::string* e) {
             // strtod stops at the first character it cannot use, and `tail` must then stand at
             // the end of the text: "1000mAh" leaves "mAh" and is refused.
             char* tail = nullptr;
             o->battery_mah = std::strtod(v.c_str(), &tail);
             // Written as "not above zero" so that NaN is refused too; a test for "zero or less"
             // would let it through.
             if (v.empty() || *tail != 0 || !(o->battery_mah > 0)) {
                 *e = "not a capacity in mAh: \"" + v + "\"";
                 return false;
             }
             return true;
         }},
        {"help", "", "print this summary and exit", [o](const std::string&, std::string*) { return o->help = true; }},
    };
}

// Turns the table into getopt_long's own form, then takes the arguments one by one and hands each
// value to its entry's action. Parsing stops at the first error, with the options before it
// already applied, so a caller that needs all or nothing must parse into a scratch object. With
// `positional` null, an argument that is no option is an error.
bool parse_command_line(int argc, char** argv, const std::vector<OptionSpec>& specs,
                        std::vector<std::string>* positional, std::string* error)
{
    // The entries point into the strings of `specs`, which must not change while the loop runs.
    // The codes start at 256, above every character, so they cannot be mistaken for 'h', ':', '?'
    // or the 1 of a plain argument; code 258 is the entry with index 2.
    std::vector<option> longs;
    for (size_t i = 0; i < specs.size(); ++i)
        longs.push_back({specs[i].name.c_str(), specs[i].value.empty() ? no_argument : required_argument, nullptr,
                         static_cast<int>(256 + i)});
    // getopt_long finds the end of the array by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    // "-": arguments in order, a non-option comes back as 1; ":": a missing
    // value comes back as ':'. No messages of getopt's own.
    opterr = 0;
    // In glibc, 0 rather than 1 restarts the scan completely and reads the leading "-" of the
    // option string anew, so the function can be called more than once in a process.
    optind = 0;
    for (;;) {
        // The argument has to be noted before getopt_long moves optind on, as the checks below
        // need the text as typed. Before the first call optind is still 0, and the first argument
        // is at 1.
        const int at = optind == 0 ? 1 : optind;
        const std::string text = at < argc ? argv[at] : "";
        int index = -1;
        const int c = getopt_long(argc, argv, "-:h", longs.data(), &index);
        if (c == -1)
            break;
        if (c == 1) {
            if (!positional) {
                *error = "unexpected argument \"" + std::string(optarg) + "\"";
                return false;
            }
            positional->push_back(optarg);
            continue;
        }
        // The short form runs the action of the "help" entry, so -h and --help end in the same
        // place. Parsing goes on, and a later bad option is still reported.
        if (c == 'h') {
            for (const OptionSpec& s : specs) {
                if (s.name == "help") {
                    std::string unused;
                    s.take("", &unused);
                }
            }
            continue;
        }
        // Drops a value attached with "=", so "--card=a.img" gives "--card". Without "=", find
        // returns npos and the whole argument stays.
        const std::string given = text.substr(0, text.find('='));
        // Reached when an option that takes a value is the last argument. The hint comes from the
        // table: "--card needs a value (IMAGE)", or the list of time forms where the value is a
        // TIME.
        if (c == ':') {
            const std::string name = given.rfind("--", 0) == 0 ? given : "-" + std::string(1, char(optopt));
            *error = name + " needs a value";
            for (const OptionSpec& s : specs)
                if ("--" + s.name == name)
                    *error += " (" + (s.value == "TIME" ? std::string(kTimeForms) : s.value) + ")";
            return false;
        }
        // Past this test the code lies in the range of the table, which the subtraction and the
        // index below depend on.
        if (c == '?' || c < 256 || c - 256 >= static_cast<int>(specs.size())) {
            *error = "unknown option \"" + (given.empty() ? "-" + std::string(1, char(optopt)) : given) + "\"";
            return false;
        }
        const OptionSpec& s = specs[static_cast<size_t>(c - 256)];
        // getopt_long takes unique abbreviations; the options are a user
        // interface, so only their full names are accepted.
        if (given != "--" + s.name) {
            *error = "unknown option \"" + given + "\" (did you mean --" + s.name + "?)";
            return false;
        }
        // getopt_long leaves optarg null for a flag, and a std::string must not be built from a
        // null pointer.
        const std::string value = optarg ? optarg : "";
        // Applies only to a value given as a separate argument. Writing "--card=--odd.img" still
        // passes a value that begins with two dashes, and a bare "--" is left alone as well.
        if (!s.value.empty() && text.find('=') == std::string::npos && value.rfind("--", 0) == 0 && value.size() > 2) {
            // "--until --stats s.json": the value is missing, not "--stats".
            *error = "--" + s.name + " needs a value (" + (s.value == "TIME" ? std::string(kTimeForms) : s.value) +
                     "), not the option \"" + value + "\"";
            return false;
        }
        std::string why;
        if (!s.take(value, &why)) {
            *error = "--" + s.name + ": " + why;
            return false;
        }
    }
    return true;
}
// Lays out the help in two columns, the descriptions starting at column 24. Lines after the first
// are indented by the same width.
std::string usage_lines(const std::vector<OptionSpec>& specs)
{
    constexpr size_t kColumn = 24;
    std::string out;
    for (const OptionSpec& s : specs) {
        std::string head = "  --" + s.name + (s.value.empty() ? "" : " " + s.value);
        // At least two spaces part the columns. "  --card IMAGE" is 14 characters and gets 10
        // spaces; "  --link-stall-after N:MS" is 25, too long for the column, so its description
        // just follows after two.
        head += head.size() + 2 <= kColumn ? std::string(kColumn - head.size(), ' ') : "  ";
        out += head;
        size_t start = 0;
        for (;;) {
            const size_t nl = s.help.find('\n', start);
            out += s.help.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
            if (nl == std::string::npos)
                break;
            out += std::string(kColumn, ' ');
            start = nl + 1;
        }
    }
    return out;
}

std::string usage_text(const std::string& program)
{
    // The table needs an object to point at even though none of its actions is run here.
    Options unused;
    return "usage: " + program + " [options]\n" + usage_lines(option_specs(&unused)) + kTimeForms + ".\n";
}

// Parses into a local object and copies it out on success, so after an error `*out` still holds
// what it held before. The table with its pointers into `o` is a temporary and is gone before `o`
// is.
bool parse_options(int argc, char** argv, Options* out, std::string* error)
{
    Options o;
    if (!parse_command_line(argc, argv, option_specs(&o), nullptr, error))
        return false;
    // Applied after the whole line is read, so it does not matter whether --card stands before or
    // after --new-card. From here on, a size for a new card implies a card path.
    if (o.card.empty() && !o.new_card_size.empty())
        o.card = kDefaultCardName;
    *out = o;
    return true;
}

namespace {

// "a.img" gives ".", "/a.img" gives "/" and "x/y/a.img" gives "x/y". The root is a case of its own
// because cutting at its slash would leave an empty path.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns false in every case, so that a check can report and leave in one statement. `error` must
// not be null.
bool fail_on(const std::string& option, const std::string& path, const std::string& why, std::string* error)
{
    *error = option + ": " + path + ": " + why;
    return false;
}

}  // namespace

// Goes from the general to the particular so that the message names the real trouble: missing, a
// folder, some other special file, then unreadable. Pipes and devices are refused too, as only a
// regular file passes.
bool check_input_file(const std::string& option, const std::string& path, std::string* error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return fail_on(option, path, std::strerror(errno), error);
    if (S_ISDIR(st.st_mode))
        return fail_on(option, path, "is a folder, not a file", error);
    if (!S_ISREG(st.st_mode))
        return fail_on(option, path, "not a regular file", error);
    if (access(path.c_str(), R_OK) != 0)
        return fail_on(option, path, std::strerror(errno), error);
    return true;
}

// Tests by really opening the file, which creates it or empties an old one. After success the path
// holds an empty file even if the run stops before writing its results. Unlike for inputs, a
// device or a pipe is accepted.
bool check_output_file(const std::string& option, const std::string& path, std::string* error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail_on(option, path, "is a folder, not a file", error);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return fail_on(option, path, std::string("cannot write: ") + std::strerror(errno), error);
    close(fd);
    return true;
}

// Tries the files named on the command line before any device is set up, and stops at the first
// bad one. The outputs come last on purpose: checking them empties them, and an input refused
// earlier in this function leaves the old results in place.
bool check_files(const Options& opt, std::string* error)
{
    if (!opt.card.empty()) {
        if (opt.new_card_size.empty()) {
            if (!check_input_file("--card", opt.card, error))
                return false;
            // An existing image must be writable as well as readable, since the firmware's writes
            // go to it.
            if (access(opt.card.c_str(), W_OK) != 0)
                return fail_on("--card", opt.card, std::strerror(errno), error);
        } else {
            // A new card need not exist yet, so its folder is checked instead: replacing an image
            // removes one directory entry and adds another, which takes write permission on the
            // folder and not on the old file.
            struct stat st {};
            const std::string folder = folder_of(opt.card);
            if (stat(opt.card.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return fail_on("--card", opt.card, "is a folder, not a file", error);
            if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return fail_on("--new-card", opt.card, "no folder " + folder + " to make it in", error);
            if (access(folder.c_str(), W_OK) != 0)
                return fail_on("--new-card", opt.card, "cannot write in " + folder, error);
        }
    }
    if (!opt.gps.empty() && !check_input_file("--gps", opt.gps, error))
        return false;
    if (!opt.inputs.empty() && !check_input_file("--inputs", opt.inputs, error))
        return false;
    if (!opt.energy_table.empty() && !check_input_file("--energy-table", opt.energy_table, error))
        return false;
    if (opt.console == Options::ConsoleKind::script && !check_input_file("--console", opt.console_script, error))
        return false;
    // The folder for the branches matters only when there are cuts to branch at; its default "."
    // is not looked at otherwise.
    if (!opt.branch_cuts.empty()) {
        if (!check_input_file("--branch-cuts", opt.branch_cuts, error))
            return false;
        struct stat st {};
        if (stat(opt.branch_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail_on("--branch-dir", opt.branch_dir, "no such folder", error);
        if (access(opt.branch_dir.c_str(), W_OK) != 0)
            return fail_on("--branch-dir", opt.branch_dir, "cannot write in it", error);
    }
    const std::pair<const char*, const std::string*> outputs[] = {
        {"--stats", &opt.stats}, {"--trace", &opt.trace}, {"--card-journal", &opt.card_journal}};
    // An empty path means that the option was not given. If one output fails, those after it in
    // the list are not touched.
    for (const auto& out : outputs)
        if (!out.second->empty() && !check_output_file(out.first, *out.second, error))
            return false;
    return true;
}

// Returns the first of the possible places that exists, or an empty string. The order of the
// pushes is the order of preference: the source tree known at build time, then places relative to
// the running program.
std::string find_mkcard()
{
    std::vector<std::string> places;
#ifdef WAYFARIX_SOURCE_DIR
    places.push_back(std::string(WAYFARIX_SOURCE_DIR) + "/tools/mkcard.sh");
#endif
    char self[4096];
    // readlink does not end its result with a zero byte, so one byte of the buffer is held back
    // for it. On failure n is negative and the places near the program are left out.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        // Cuts the program's name off and keeps the folder without its slash: "/opt/bin/sim"
        // becomes "/opt/bin".
        dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
        places.push_back(dir + "/mkcard.sh");
        places.push_back(dir + "/tools/mkcard.sh");
        places.push_back(dir + "/../tools/mkcard.sh");
    }
    for (const auto& p : places)
        if (file_exists(p))
            return p;
    return "";
}

// Runs the card script in a child process and waits for it. The script is looked up before the old
// image is removed, so a missing tool costs nothing; once the old image is unlinked, a failure
// leaves no card to go back to.
bool make_card(const std::string& path, const std::string& size, std::string* error)
{
    std::string tool = find_mkcard();
    if (tool.empty()) {
        *error = "--new-card: tools/mkcard.sh not found";
        return false;
    }
    bool existed = file_exists(path);
    if (existed && unlink(path.c_str()) != 0) {
        *error = "--new-card: cannot replace " + path + ": " + std::strerror(errno);
        return false;
    }
    // Text still waiting in the stdout buffer goes out before the script's messages can appear.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        *error = "--new-card: cannot start mkcard.sh";
        return false;
    }
    if (pid == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // keep the tool's chatter out of the console stream
        // Path and size travel as separate arguments, with no command line for a shell to split,
        // so spaces in the path do no harm. Naming bash as the program means the script needs no
        // execute permission.
        execlp("bash", "bash", tool.c_str(), path.c_str(), size.c_str(), static_cast<char*>(nullptr));
        // Reached only if bash could not be started. _exit ends the child without flushing the
        // stdio buffers or running the exit handlers it copied from the parent; the parent sees
        // 127 and reports the failure.
        _exit(127);
    }
    int status = 0;
    // The order matters: the status is filled only if waitpid succeeded, and the exit code has a
    // meaning only if the child was not killed by a signal. The file is looked for as well, so a
    // script that reports success without an image still counts as failed.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !file_exists(path)) {
        *error = "--new-card: mkcard.sh failed to make " + path + " (" + size + ")";
        return false;
    }
    std::fprintf(stderr, "new card: %s (%s)%s\n", path.c_str(), size.c_str(),
                 existed ? ", replacing the old image" : "");
    return true;
}

// Sets up the devices from options that have already passed check_files. On failure `bad_input`
// tells main which exit status to use: the usage error for something the user gave, the general
// failure for the rest. Devices set up before the failure stay as they are, so the caller should
// give up the run.
bool configure_devices(const Options& opt, SdCard& card, GpsReceiver& gps, RadioModule& radio, Inputs& inputs,
                       std::string* error, bool* bad_input)
{
    bool unused = false;
    // Binding a reference to a local when the pointer is null lets the steps below set the flag
    // without testing for it.
    bool& bad = bad_input ? *bad_input : unused;
    bad = true;  // until the files the user gave have all been read
    switch (opt.console) {
        case Options::ConsoleKind::output_only:
            if (!radio.open_console(RadioModule::Console::none, "", error))
                return false;
            // The console kind none has no user side, so this echo is what shows the firmware's
            // output; the case below differs only in leaving it out.
            radio.echo_to_stdout(true);
            break;
        case Options::ConsoleKind::none:
            if (!radio.open_console(RadioModule::Console::none, "", error))
                return false;
            break;
        case Options::ConsoleKind::stdio:
            if (!radio.open_console(RadioModule::Console::stdio, "", error))
                return false;
            break;
        case Options::ConsoleKind::pty:
            if (!radio.open_console(RadioModule::Console::pty, "", error))
                return false;
            // The port's users are watched before its name is given: a
            // program that opens it at once is seen.
            radio.set_link_follows_port(opt.link_follows_port);
            std::printf("console: %s\n", radio.pty_path().c_str());
            // stdout is fully buffered when it goes to a pipe or a file. Without the flush, a
            // program waiting to read the port's name would not get it before the run had printed
            // much more.
            std::fflush(stdout);
            break;
        case Options::ConsoleKind::script:
            if (!radio.open_console(RadioModule::Console::script, opt.console_script, error))
                return false;
            radio.echo_to_stdout(true);
            break;
    }
    // The receiver's capture and the input script are read before a new
    // card replaces the old image: a bad file leaves the card as it was.
    if (!opt.gps.empty() && !gps.load(opt.gps, !opt.gps_once, error))
        return false;
    if (!opt.inputs.empty() && !inputs.load(opt.inputs, error))
        return false;
    // Making the card is the tool's work and not something read from the user, so a failure there
    // counts as a general one. The flag goes back up for the kind and the image, which are the
    // user's again.
    bad = false;
    if (!opt.new_card_size.empty() && !make_card(opt.card, opt.new_card_size, error))
        return false;
    bad = true;
    SdCard::Kind kind;
    // An empty kind skips all of this and leaves the card to its default. `kind` has a value only
    // after parse_kind succeeds, which the order of the tests ensures.
    if (!opt.card_kind.empty() && SdCard::parse_kind(opt.card_kind, &kind) && !card.set_kind(kind, error))
        return false;
    if (!opt.card.empty() && !card.open_image(opt.card, error)) {
        // Puts the path in front only when the message does not name it already, so it is not
        // printed twice.
        if (error && error->find(opt.card) == std::string::npos)
            *error = opt.card + ": " + *error;
        return false;
    }
    bad = false;
    // Armed once the image is open, in command-line order, so several faults can be set for one
    // run.
    for (const CardFault& f : opt.card_faults)
        card.arm(f.fault, f.count, f.command);
    card.set_timing(opt.card_timing);
    gps.set_fault(opt.gps_fault);
    radio.set_fault(opt.radio_fault);
    // By now the flag is down, so a journal that cannot be opened ends in the general failure
    // status.
    if (!opt.card_journal.empty() && !card.open_journal(opt.card_journal, error))
        return false;
    radio.set_link_at(opt.link_at);
    // Zero stands for "not given" here and for the stall below; the parser refuses an explicit
    // zero for both.
    if (opt.link_drop_after != 0)
        radio.set_link_drop_after(opt.link_drop_after);
    // For a pseudo-terminal this repeats the value set before its name was printed; for the other
    // consoles it is the first time the radio is told.
    radio.set_link_follows_port(opt.link_follows_port);
    if (opt.link_stall_after != 0)
        radio.set_link_stall_after(opt.link_stall_after, opt.link_stall_ms);
    for (const auto& f : opt.flow_blocked)
        radio.set_flow_blocked(f.first, f.second);
    return true;
}

void configure_chip(const Options& opt, Chip& chip)
{
    // The option records the fault, while the chip is told whether the crystal works, hence the
    // negation.
    chip.set_rtc_crystal(!opt.rtc_no_crystal);
}

}  // namespace sim
