// Parsing the simulator's command line and setting up the devices from it.
#include "sim/options.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

bool file_exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool parse_count(const std::string& text, uint64_t* out)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// "--name=value" or "--name value".
bool take_value(int argc, char** argv, int* i, const std::string& arg, const std::string& name, std::string* value,
                bool* matched, std::string* error)
{
    *matched = false;
    if (arg == name) {
        *matched = true;
        if (*i + 1 >= argc) {
            *error = name + " needs a value";
            return false;
        }
        *value = argv[++*i];
        return true;
    }
    if (arg.rfind(name + "=", 0) == 0) {
        *matched = true;
        *value = arg.substr(name.size() + 1);
        return true;
    }
    return true;
}

}  // namespace

namespace {

// The field faults by name; with_byte: "@BYTE" is required, else "@K" may be left out (1).
struct FieldFault {
    const char* name;
    SdCard::Fault fault;
    bool counted;    // takes @N
    bool with_byte;  // N is a bus byte and must be given
};
constexpr FieldFault kFieldFaults[] = {
    {"power-cut", SdCard::Fault::power_cut, true, true},
    {"torn-cut", SdCard::Fault::torn_cut, true, true},
    {"vanish", SdCard::Fault::vanish, true, true},
    {"no-card", SdCard::Fault::no_card, false, false},
    {"cmd0-never-idle", SdCard::Fault::cmd0_never_idle, false, false},
    {"cmd1-never-ready", SdCard::Fault::cmd1_never_ready, false, false},
    {"cmd16-reject", SdCard::Fault::cmd16_reject, false, false},
    {"read-reject", SdCard::Fault::read_reject, true, false},
    {"token-never", SdCard::Fault::token_never, true, false},
    {"busy-forever", SdCard::Fault::busy_forever, true, false},
    {"write-reject", SdCard::Fault::write_reject, true, false},
};

bool parse_field_fault(const std::string& text, CardFault* out)
{
    const size_t at = text.find('@');
    const std::string name = text.substr(0, at);
    for (const FieldFault& f : kFieldFaults) {
        if (name != f.name)
            continue;
        uint64_t n = 1;
        if (at == std::string::npos) {
            if (f.with_byte)
                return false;
        } else if (!f.counted || !parse_count(text.substr(at + 1), &n) || (!f.with_byte && n == 0)) {
            return false;
        }
        out->kind = CardFault::Kind::armed;
        out->fault = f.fault;
        out->count = f.counted ? n : 0;
        return true;
    }
    return false;
}

}  // namespace

bool parse_card_fault(const std::string& fault_text, CardFault* out)
{
    {
        CardFault f;
        if (parse_field_fault(fault_text, &f)) {
            *out = f;
            return true;
        }
    }
    std::vector<std::string> p = split(fault_text, ':');
    uint64_t a = 0, b = 0;
    CardFault f;
    if (p[0] == "cmd" && (p.size() == 2 || p.size() == 3) && parse_count(p[1], &a) && a < 64 &&
        (p.size() == 2 || parse_count(p[2], &b))) {
        f.kind = CardFault::Kind::fail_command;
        f.command = static_cast<int>(a);
        f.count = b;  // 0: every frame of that command
    } else if (p[0] == "token" && p.size() == 2 && parse_count(p[1], &a) && a < 64) {
        f.kind = CardFault::Kind::no_token;
        f.command = static_cast<int>(a);
    } else if (p[0] == "cut" && p.size() == 2 && parse_count(p[1], &a)) {
        f.kind = CardFault::Kind::cut_power;
        f.count = a;
    } else if (p[0] == "cmd0-idle-after" && p.size() == 2 && parse_count(p[1], &a)) {
        f.kind = CardFault::Kind::cmd0_idle_after;
        f.count = a;
    } else if (p[0] == "cmd1-busy" && p.size() == 2 && parse_count(p[1], &a)) {
        f.kind = CardFault::Kind::cmd1_busy_for;
        f.count = a;
    } else {
        return false;
    }
    *out = f;
    return true;
}

std::string usage_text(const std::string& program)
{
    return "usage: " + program +
           " [options]\n"
           "  --card IMAGE          SD card image in the slot (none: the slot is empty)\n"
           "  --new-card SIZE       make a fresh FAT16 image first (at --card, else card.img); overwrites\n"
           "  --gps FILE            NMEA capture the receiver replays (in a loop)\n"
           "  --gps-once            replay the capture once, then stay silent\n"
           "  --console KIND        stdio | pty | script:FILE | none (default: output, i.e. firmware output\n"
           "                        on stdout and no keys; none: not even the output)\n"
           "  --link-at TIME        the radio link comes up at TIME\n"
           "  --link-drop-after N   the radio link goes down once N bytes reached the console's user side\n"
           "                        (a pseudo-terminal closes: its user sees a hang-up)\n"
           "  --link-stall-after N:MS  once N bytes reached the console's user side, the link holds what\n"
           "                        follows for MS milliseconds of real time, then passes it on\n"
           "  --flow-blocked A:B    the radio's flow-control line is high from A to B (repeatable)\n"
           "  --inputs FILE         input script, lines \"TIME log_enable|trigger high|low\"\n"
           "  --until TIME          virtual time to run (default 60s)\n"
           "  --trace FILE.vcd      write the signal trace\n"
           "  --stats FILE.json     write run statistics\n"
           "  --card-fault SPEC     cmd:N[:NTH] | token:N | cut:BYTES | cmd0-idle-after:N | cmd1-busy:N |\n"
           "                        power-cut@BYTE | torn-cut@BYTE | vanish@BYTE | no-card | cmd0-never-idle |\n"
           "                        cmd1-never-ready | cmd16-reject | read-reject@K | token-never@K |\n"
           "                        busy-forever@K | write-reject@K (repeatable; K-th block read/write)\n"
           "  --card-journal FILE   every block the card programs: \"W|T SPI_BYTE TIME_PS ADDRESS HEX\"\n"
           "  --branch-cuts FILE    (wayfarix-sim) run once, and branch off a cut run at every point of FILE\n"
           "                        (lines \"power-cut@BYTE\" or \"torn-cut@BYTE\"): each is the run that\n"
           "                        --card-fault with that point would make, and leaves its card and stats\n"
           "                        as KIND-BYTE.img and KIND-BYTE.json in --branch-dir DIR (default .)\n"
           "TIME: 90s, 1500ms, 10m, 2h or plain seconds.\n";
}

bool parse_options(int argc, char** argv, Options* out, std::string* error, std::vector<std::string>* unknown)
{
    Options o;
    std::string err;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        bool m = false;
        auto opt = [&](const char* name) {
            if (!take_value(argc, argv, &i, arg, name, &v, &m, &err))
                return true;  // matched, but no value
            return m;
        };
        auto time_value = [&](const char* name, Time* t) {
            if (!parse_time(v, t))
                err = std::string(name) + ": not a time: \"" + v + "\"";
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--gps-once") {
            o.gps_once = true;
        } else if (opt("--card")) {
            o.card = v;
        } else if (opt("--new-card")) {
            o.new_card_size = v;
            if (v.empty())
                err = "--new-card needs a size";
        } else if (opt("--gps")) {
            o.gps = v;
        } else if (opt("--console")) {
            if (v == "stdio") {
                o.console = Options::ConsoleKind::stdio;
            } else if (v == "pty") {
                o.console = Options::ConsoleKind::pty;
            } else if (v.rfind("script:", 0) == 0 && v.size() > 7) {
                o.console = Options::ConsoleKind::script;
                o.console_script = v.substr(7);
            } else if (v == "output") {
                o.console = Options::ConsoleKind::output_only;
            } else if (v == "none") {
                o.console = Options::ConsoleKind::none;
            } else {
                err = "--console: expected stdio, pty or script:FILE, not \"" + v + "\"";
            }
        } else if (opt("--link-at")) {
            if (v == "never") {
                o.link_at = kNever;
            } else {
                time_value("--link-at", &o.link_at);
            }
        } else if (opt("--link-drop-after")) {
            if (!parse_count(v, &o.link_drop_after) || o.link_drop_after == 0)
                err = "--link-drop-after: expected a count of console bytes, not \"" + v + "\"";
        } else if (opt("--link-stall-after")) {
            std::vector<std::string> p = split(v, ':');
            if (p.size() != 2 || !parse_count(p[0], &o.link_stall_after) || !parse_count(p[1], &o.link_stall_ms) ||
                o.link_stall_after == 0 || o.link_stall_ms == 0)
                err = "--link-stall-after: expected BYTES:MILLISECONDS, not \"" + v + "\"";
        } else if (opt("--flow-blocked")) {
            std::vector<std::string> p = split(v, ':');
            Time a = 0, b = 0;
            if (p.size() != 2 || !parse_time(p[0], &a) || !parse_time(p[1], &b) || b <= a) {
                err = "--flow-blocked: expected FROM:TO, not \"" + v + "\"";
            } else {
                o.flow_blocked.emplace_back(a, b);
            }
        } else if (opt("--inputs")) {
            o.inputs = v;
        } else if (opt("--until")) {
            time_value("--until", &o.until);
        } else if (opt("--trace")) {
            o.trace = v;
        } else if (opt("--stats")) {
            o.stats = v;
        } else if (opt("--card-journal")) {
            o.card_journal = v;
        } else if (opt("--branch-cuts")) {
            o.branch_cuts = v;
        } else if (opt("--branch-dir")) {
            o.branch_dir = v;
        } else if (opt("--card-fault")) {
            CardFault f;
            if (!parse_card_fault(v, &f)) {
                err = "--card-fault: unknown fault \"" + v + "\"";
            } else {
                o.card_faults.push_back(f);
            }
        } else if (err.empty()) {
            if (unknown) {
                unknown->push_back(arg);
            } else {
                err = "unknown option \"" + arg + "\"";
            }
        }
        if (!err.empty()) {
            *error = err;
            return false;
        }
    }
    if (o.card.empty() && !o.new_card_size.empty())
        o.card = kDefaultCardName;
    *out = o;
    return true;
}

std::string find_mkcard()
{
    std::vector<std::string> places;
#ifdef WAYFARIX_SOURCE_DIR
    places.push_back(std::string(WAYFARIX_SOURCE_DIR) + "/tools/mkcard.sh");
#endif
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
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
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        *error = "--new-card: cannot start mkcard.sh";
        return false;
    }
    if (pid == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // keep the tool's chatter out of the console stream
        execlp("bash", "bash", tool.c_str(), path.c_str(), size.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !file_exists(path)) {
        *error = "--new-card: mkcard.sh failed to make " + path + " (" + size + ")";
        return false;
    }
    std::fprintf(stderr, "new card: %s (%s)%s\n", path.c_str(), size.c_str(),
                 existed ? ", replacing the old image" : "");
    return true;
}

bool configure_devices(const Options& opt, SdCard& card, GpsReceiver& gps, RadioModule& radio, Inputs& inputs,
                       std::string* error)
{
    switch (opt.console) {
        case Options::ConsoleKind::output_only:
            if (!radio.open_console(RadioModule::Console::none, "", error))
                return false;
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
            std::printf("console: %s\n", radio.pty_path().c_str());
            std::fflush(stdout);
            break;
        case Options::ConsoleKind::script:
            if (!radio.open_console(RadioModule::Console::script, opt.console_script, error))
                return false;
            radio.echo_to_stdout(true);
            break;
    }
    if (!opt.new_card_size.empty() && !make_card(opt.card, opt.new_card_size, error))
        return false;
    if (!opt.card.empty() && !card.open_image(opt.card, error)) {
        if (error && error->find(opt.card) == std::string::npos)
            *error = opt.card + ": " + *error;
        return false;
    }
    for (const CardFault& f : opt.card_faults) {
        switch (f.kind) {
            case CardFault::Kind::fail_command:
                card.fail_command(f.command, f.count);
                break;
            case CardFault::Kind::no_token:
                card.never_send_token(f.command);
                break;
            case CardFault::Kind::cut_power:
                card.cut_power_at_byte(f.count);
                break;
            case CardFault::Kind::cmd0_idle_after:
                card.set_cmd0_idle_after(f.count);
                break;
            case CardFault::Kind::cmd1_busy_for:
                card.set_cmd1_busy_for(f.count);
                break;
            case CardFault::Kind::armed:
                card.arm(f.fault, f.count);
                break;
        }
    }
    if (!opt.card_journal.empty() && !card.open_journal(opt.card_journal, error))
        return false;
    if (!opt.gps.empty() && !gps.load(opt.gps, !opt.gps_once, error))
        return false;
    radio.set_link_at(opt.link_at);
    if (opt.link_drop_after != 0)
        radio.set_link_drop_after(opt.link_drop_after);
    if (opt.link_stall_after != 0)
        radio.set_link_stall_after(opt.link_stall_after, opt.link_stall_ms);
    for (const auto& f : opt.flow_blocked)
        radio.set_flow_blocked(f.first, f.second);
    if (!opt.inputs.empty() && !inputs.load(opt.inputs, error))
        return false;
    return true;
}

}  // namespace sim
