// The Bluetooth serial module: a transparent serial link between the radio
// port and the user, with a text command mode entered by "$$$".
//
// Chip side (115200 baud): in data mode every byte goes to the user; three
// '$' in a row are held back and switch to command mode ("CMD\r\n"). In
// command mode lines end with CR or LF: "SI,..." and "SN,..." answer
// "AOK\r\n" (SN also sets the device name), anything else "?\r\n"; "---"
// leaves command mode at once ("END\r\n"), with or without a line end.
// A mute module (a failing one) keeps the same modes but answers nothing.
//
// User side: the console. Keys reach the chip only while the module is
// powered, one byte time apart. Script keys wait for the module to be on;
// keys typed on an interactive console while it is off are lost.
//
// The radio-connected line is high only while the module is powered, the
// link time has come and the link has not dropped; the flow-control line
// follows the configured intervals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>

#include "sim/devices.h"
#include "sim/hex_digit.h"

namespace sim {

namespace {

constexpr uint32_t kRadioBaud = 115200;
constexpr size_t kMaxCommandLine = 64;
constexpr Time kMaxPaceSleepPs = 5 * kPicosPerMilli;       // one pace() call sleeps at most this long
constexpr uint64_t kDropDeliveryPs = 5 * kPicosPerSecond;  // a dropping link waits this long for its user to read
constexpr int kDropEmptyChecks = 5;                        // 10 ms apart, the user's input found empty

uint64_t real_now_ps()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kPicosPerSecond + static_cast<uint64_t>(ts.tv_nsec) * 1000ULL;
}

// The terminal settings to put back if the run is interrupted (Ctrl-C)
// while standard input is in single-key mode.
termios g_saved_tty{};
bool g_tty_saved = false;

void restore_tty_and_die(int sig)
{
    if (g_tty_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Pending {
    Time ready;  // earliest time the byte may start on the line
    uint8_t byte;
};

}  // namespace

// Decodes \r \n \t \\ \xHH; false on a malformed escape.
bool decode_escapes(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
            case 'r':
                out->push_back('\r');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 's':
                out->push_back(' ');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case 'x': {
                if (i + 2 >= text.size())
                    return false;
                int hi = hex_digit(text[i + 1]);
                int lo = hex_digit(text[i + 2]);
                if (hi < 0 || lo < 0)
                    return false;
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

struct RadioModule::Impl {
    Console console = Console::none;
    bool echo_stdout = false;
    int in_fd = -1;      // keys come from here (stdin or the pty master)
    int out_fd = -1;     // user output goes here
    int pty_slave = -1;  // kept open so the master never sees a hang-up
    bool restore_tty = false;
    termios saved_tty{};
    std::string pty_path;

    bool powered = false;
    std::vector<std::pair<Time, bool>> power_changes;
    Time link_at = kNever;
    std::vector<std::pair<Time, Time>> flow;

    Fault fault = Fault::none;
    bool command_mode = false;
    int dollars = 0;  // '$' held back in data mode
    std::string line;

    std::deque<Pending> replies;  // module replies and interactive keys
    std::deque<Pending> script;   // script keys, in time order
    Time line_free = 0;           // the chip-bound line is busy until then
    int chosen = 0;               // 1: replies, 2: script (set by next_byte_time)
    Time chosen_time = kNever;

    std::string name;
    std::string to_user;
    std::string commands;
    std::vector<std::pair<Time, unsigned>> scan_windows;
    uint64_t bytes_over_link = 0;

    uint64_t drop_after = 0;  // 0: the link never drops
    bool dropped = false;
    Time dropped_at = kNever;
    uint64_t stall_after = 0;  // 0: no stall
    uint64_t stall_ms = 0;
    uint64_t stall_until = 0;  // real time, ps; 0: not holding
    std::string held;          // what the link holds back meanwhile

    // The link follows the pseudo-terminal's users: opens and closes of the
    // terminal (not the simulator's own) are watched; the link is up while
    // one is open. Each change takes effect just after it was seen.
    bool follows_port = false;
    int watch_fd = -1;
    int users = 0;
    std::vector<std::pair<Time, bool>> link_changes;

    bool typed = false;     // a byte came from the interactive console
    bool anchored = false;  // pacing began: the link was up or a key was typed
    Time anchor_virtual = 0;
    uint64_t anchor_real = 0;

    ~Impl()
    {
        if (restore_tty) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
            g_tty_saved = false;
        }
        if (watch_fd >= 0)
            close(watch_fd);
        if (console == Console::pty) {
            if (in_fd >= 0)
                close(in_fd);
            if (pty_slave >= 0)
                close(pty_slave);
        }
    }

    // A line's level at t from its changes (time order; low before the first).
    static bool level_at(const std::vector<std::pair<Time, bool>>& changes, Time t)
    {
        bool level = false;
        for (const auto& c : changes) {
            if (c.first > t)
                break;
            level = c.second;
        }
        return level;
    }

    bool powered_at(Time t) const { return level_at(power_changes, t); }

    // What the module answers in command mode; a mute one answers nothing.
    void reply(Time t, const char* text)
    {
        if (fault == Fault::mute)
            return;
        for (const char* p = text; *p; ++p)
            replies.push_back({t, static_cast<uint8_t>(*p)});
    }

    bool link_at_time(Time t) const
    {
        if (follows_port)
            return level_at(link_changes, t);
        return t >= link_at && t < dropped_at;
    }

    // Opens and closes of the terminal since the last look.
    void watch_users(Time now)
    {
        if (watch_fd < 0)
            return;
        const bool was_up = users > 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(watch_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN)
                    ++users;
                if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && users > 0)
                    --users;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        const bool up = users > 0;
        if (up == was_up)
            return;
        // What the last user left unread goes with the link, as on a
        // Bluetooth serial port.
        if (!up && pty_slave >= 0)
            tcflush(pty_slave, TCIFLUSH);
        link_changes.emplace_back(now + 1, up);
        std::fprintf(stderr, "radio: the link %s at %.3f s (the port was %s)\n", up ? "came up" : "went down",
                     static_cast<double>(now) / kPicosPerSecond, up ? "opened" : "closed");
    }

    void user_out(const char* data, size_t n)
    {
        if (dropped)
            return;
        // Without a link nothing reaches the computer.
        if (follows_port && users == 0)
            return;
        to_user.append(data, n);
        release_held();
        if (stall_until != 0 || !held.empty()) {
            held.append(data, n);
        } else if (out_fd >= 0) {
            ssize_t w = write(out_fd, data, n);  // a full pty drops output rather than stalling time
            (void)w;
        }
    }

    void user_byte(Time t, uint8_t byte)
    {
        char c = static_cast<char>(byte);
        user_out(&c, 1);
        if (drop_after != 0 && !dropped && to_user.size() >= drop_after)
            drop_link(t);
        if (stall_after != 0 && to_user.size() == stall_after)
            stall_until = real_now_ps() + stall_ms * kPicosPerMilli;
    }

    // After a stall the link passes on what it held, as fast as the user
    // reads it: a full pseudo-terminal takes the rest at the next look
    // (what followed waits behind it), so the resent bytes all arrive.
    void release_held()
    {
        if (stall_until != 0 && real_now_ps() < stall_until)
            return;
        stall_until = 0;
        if (out_fd < 0 || held.empty()) {
            held.clear();
            return;
        }
        const ssize_t w = write(out_fd, held.data(), held.size());
        if (w > 0)
            held.erase(0, static_cast<size_t>(w));
    }

    void drop_link(Time t)
    {
        dropped = true;
        dropped_at = t;
        replies.clear();
        script.clear();
        if (console == Console::pty || console == Console::stdio) {
            // The master's close is the hang-up its user sees. What was sent
            // before the drop reaches the user first: a hang-up throws away
            // what the user has not read yet.
            if (console == Console::pty && in_fd >= 0) {
                // Bytes still on their way into the terminal's input do not
                // count yet: it must stay empty for a few checks in a row.
                const uint64_t give_up = real_now_ps() + kDropDeliveryPs;
                int empty_checks = 0;
                while (pty_slave >= 0 && empty_checks < kDropEmptyChecks && real_now_ps() < give_up) {
                    int unread = 0;
                    if (ioctl(pty_slave, FIONREAD, &unread) != 0)
                        break;
                    empty_checks = unread == 0 ? empty_checks + 1 : 0;
                    usleep(10000);
                }
                close(in_fd);
            }
            in_fd = -1;
            out_fd = -1;
        }
        std::fprintf(stderr, "radio: the link dropped after %llu console bytes at %.3f s\n",
                     static_cast<unsigned long long>(to_user.size()), static_cast<double>(t) / kPicosPerSecond);
    }

    void flush_dollars(Time t)
    {
        for (; dollars > 0; --dollars)
            user_byte(t, '$');
    }

    void run_command(Time t)
    {
        commands += line;
        commands += '\n';
        if (line.rfind("SN,", 0) == 0) {
            name = line.substr(3);
            reply(t, "AOK\r\n");
        } else if (line.rfind("SI,", 0) == 0) {
            scan_windows.emplace_back(t, static_cast<unsigned>(std::strtoul(line.c_str() + 3, nullptr, 16)));
            reply(t, "AOK\r\n");
        } else {
            reply(t, "?\r\n");
        }
        line.clear();
    }

    void poll_keys(Time now)
    {
        release_held();
        watch_users(now);
        if (in_fd < 0)
            return;
        for (;;) {
            pollfd p{in_fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                return;
            char buf[256];
            ssize_t n = read(in_fd, buf, sizeof buf);
            if (n <= 0) {
                if (console == Console::stdio)
                    in_fd = -1;  // end of input: no more keys
                return;
            }
            typed = true;
            if (!powered)
                continue;  // nobody hears the keys
            for (ssize_t i = 0; i < n; ++i)
                replies.push_back({now, static_cast<uint8_t>(buf[i])});
        }
    }
};

RadioModule::RadioModule() : impl_(new Impl) {}
RadioModule::~RadioModule()
{
    delete impl_;
}

bool RadioModule::open_console(Console kind, const std::string& script_path, std::string* error)
{
    Impl& s = *impl_;
    s.console = kind;
    switch (kind) {
        case Console::none:
            return true;
        case Console::stdio: {
            s.in_fd = STDIN_FILENO;
            s.out_fd = STDOUT_FILENO;
            if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &s.saved_tty) == 0) {
                termios raw = s.saved_tty;
                // Single keys, no echo, CR kept as CR; Ctrl-C still stops the run.
                raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
                raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IXON));
                raw.c_cc[VMIN] = 0;
                raw.c_cc[VTIME] = 0;
                if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
                    s.restore_tty = true;
                    g_saved_tty = s.saved_tty;
                    g_tty_saved = true;
                    signal(SIGINT, restore_tty_and_die);
                    signal(SIGTERM, restore_tty_and_die);
                }
            }
            return true;
        }
        case Console::pty: {
            int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                if (error)
                    *error = "cannot open a pseudo-terminal";
                if (master >= 0)
                    close(master);
                return false;
            }
            const char* slave_name = ptsname(master);
            if (!slave_name) {
                if (error)
                    *error = "cannot name the pseudo-terminal";
                close(master);
                return false;
            }
            s.pty_path = slave_name;
            s.pty_slave = open(slave_name, O_RDWR | O_NOCTTY);
            if (s.pty_slave >= 0) {
                termios raw{};
                if (tcgetattr(s.pty_slave, &raw) == 0) {
                    cfmakeraw(&raw);
                    tcsetattr(s.pty_slave, TCSANOW, &raw);
                }
            }
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            s.in_fd = master;
            s.out_fd = master;
            return true;
        }
        case Console::script: {
            std::ifstream in(script_path);
            if (!in) {
                if (error)
                    *error = "cannot open console script " + script_path;
                return false;
            }
            std::string text;
            int number = 0;
            std::vector<std::pair<Time, std::string>> lines;
            while (std::getline(in, text)) {
                ++number;
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                if (text.empty() || text[0] == '#')
                    continue;
                size_t sp = text.find(' ');
                Time t = 0;
                std::string bytes;
                if (sp == std::string::npos || !parse_time(text.substr(0, sp), &t) ||
                    !decode_escapes(text.substr(sp + 1), &bytes)) {
                    if (error)
                        *error = script_path + ":" + std::to_string(number) + ": expected \"TIME TEXT\"";
                    return false;
                }
                lines.emplace_back(t, bytes);
            }
            std::stable_sort(lines.begin(), lines.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& l : lines)
                for (char c : l.second)
                    s.script.push_back({l.first, static_cast<uint8_t>(c)});
            return true;
        }
    }
    return false;
}

void RadioModule::echo_to_stdout(bool on)
{
    Impl& s = *impl_;
    if (s.console == Console::pty || s.console == Console::stdio)
        return;
    s.out_fd = on ? STDOUT_FILENO : -1;
}

const std::string& RadioModule::pty_path() const
{
    return impl_->pty_path;
}

void RadioModule::set_link_at(Time t)
{
    impl_->link_at = t;
}

void RadioModule::set_link_drop_after(uint64_t bytes)
{
    impl_->drop_after = bytes;
}

void RadioModule::set_link_stall_after(uint64_t bytes, uint64_t ms)
{
    impl_->stall_after = bytes;
    impl_->stall_ms = ms;
}

void RadioModule::set_link_follows_port(bool on)
{
    Impl& s = *impl_;
    s.follows_port = on && s.console == Console::pty;
    if (!s.follows_port || s.watch_fd >= 0)
        return;
    s.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.watch_fd >= 0 &&
        inotify_add_watch(s.watch_fd, s.pty_path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(s.watch_fd);
        s.watch_fd = -1;
    }
}

void RadioModule::set_flow_blocked(Time from, Time to)
{
    if (from < to)
        impl_->flow.emplace_back(from, to);
}

void RadioModule::power(Time t, bool on)
{
    Impl& s = *impl_;
    if (on == s.powered)
        return;
    s.powered = on;
    s.power_changes.emplace_back(t, on);
    // Either way the module starts from scratch: data mode, nothing pending.
    s.command_mode = false;
    s.dollars = 0;
    s.line.clear();
    s.replies.clear();
    s.chosen = 0;
    if (on && s.line_free < t)
        s.line_free = t;
}

bool RadioModule::powered() const
{
    return impl_->powered;
}

void RadioModule::receive(Time t, uint8_t byte, uint32_t rate)
{
    Impl& s = *impl_;
    if (!s.powered || !rate_matches(rate, kRadioBaud))
        return;
    if (!s.command_mode) {
        if (byte == '$') {
            if (++s.dollars == 3) {
                s.dollars = 0;
                s.command_mode = true;
                s.line.clear();
                s.reply(t, "CMD\r\n");
            }
            return;
        }
        s.flush_dollars(t);
        s.user_byte(t, byte);
        if (s.link_at_time(t))
            ++s.bytes_over_link;
        return;
    }
    if (byte == '\r' || byte == '\n') {
        if (!s.line.empty())
            s.run_command(t);
        return;
    }
    if (s.line.size() < kMaxCommandLine)
        s.line.push_back(static_cast<char>(byte));
    if (s.line == "---") {
        s.commands += "---\n";
        s.line.clear();
        s.command_mode = false;
        s.reply(t, "END\r\n");
    }
}

Time RadioModule::next_byte_time(Time now)
{
    Impl& s = *impl_;
    s.poll_keys(now);
    s.chosen = 0;
    s.chosen_time = kNever;
    if (!s.powered)
        return kNever;
    const Time bt = byte_time(kRadioBaud);
    Time best = kNever;
    if (!s.replies.empty()) {
        best = std::max(s.replies.front().ready, s.line_free) + bt;
        s.chosen = 1;
    }
    if (!s.script.empty()) {
        Time t = std::max(s.script.front().ready, s.line_free) + bt;
        if (t < best) {
            best = t;
            s.chosen = 2;
        }
    }
    s.chosen_time = best;
    return best;
}

uint8_t RadioModule::take_byte()
{
    Impl& s = *impl_;
    if (s.chosen == 0)
        next_byte_time(s.line_free);
    std::deque<Pending>* q = s.chosen == 1 ? &s.replies : s.chosen == 2 ? &s.script : nullptr;
    if (!q || q->empty())
        return 0xFF;
    uint8_t b = q->front().byte;
    q->pop_front();
    s.line_free = s.chosen_time;
    s.chosen = 0;
    return b;
}

bool RadioModule::link_up(Time t) const
{
    const Impl& s = *impl_;
    return s.link_at_time(t) && s.powered_at(t);
}

bool RadioModule::flow_blocked(Time t) const
{
    for (const auto& f : impl_->flow)
        if (t >= f.first && t < f.second)
            return true;
    return false;
}

Time RadioModule::next_line_change(Time after) const
{
    const Impl& s = *impl_;
    Time best = kNever;
    // The link comes up at its time if the module is on then; power changes
    // themselves come from the chip, which knows about them.
    if (s.link_at != kNever && s.link_at > after && s.powered && !s.follows_port)
        best = s.link_at;
    for (const auto& c : s.link_changes)
        if (c.first > after)
            best = std::min(best, c.first);
    for (const auto& f : s.flow) {
        if (f.first > after)
            best = std::min(best, f.first);
        if (f.second > after)
            best = std::min(best, f.second);
    }
    return best;
}

void RadioModule::pace(Time now)
{
    Impl& s = *impl_;
    if (!interactive())
        return;
    // Nobody can be at the console before the link is up or a key was
    // typed: until then time runs as fast as it can.
    if (!s.anchored && !s.typed && !link_up(now)) {
        s.poll_keys(now);
        if (!s.typed)
            return;
    }
    uint64_t real = real_now_ps();
    if (!s.anchored) {
        s.anchored = true;
        s.anchor_virtual = now;
        s.anchor_real = real;
    }
    Time virt_elapsed = now - s.anchor_virtual;
    uint64_t real_elapsed = real - s.anchor_real;
    if (virt_elapsed > real_elapsed) {
        Time ahead = std::min<Time>(virt_elapsed - real_elapsed, kMaxPaceSleepPs);
        pollfd p{s.in_fd, POLLIN, 0};
        int ms = static_cast<int>((ahead + kPicosPerMilli - 1) / kPicosPerMilli);
        if (s.in_fd >= 0) {
            poll(&p, 1, ms);
        } else {
            usleep(static_cast<useconds_t>(ahead / 1000000ULL));
        }
    }
    s.poll_keys(now);
}

void RadioModule::set_fault(Fault fault)
{
    impl_->fault = fault;
}

bool RadioModule::interactive() const
{
    // Once the link is gone nobody types: virtual time may run ahead again.
    return (impl_->console == Console::stdio || impl_->console == Console::pty) && !impl_->dropped;
}

const std::string& RadioModule::name() const
{
    return impl_->name;
}
uint64_t RadioModule::bytes_to_user() const
{
    return impl_->to_user.size();
}
const std::string& RadioModule::to_user() const
{
    return impl_->to_user;
}
const std::string& RadioModule::commands() const
{
    return impl_->commands;
}
const std::vector<std::pair<Time, unsigned>>& RadioModule::scan_windows() const
{
    return impl_->scan_windows;
}
uint64_t RadioModule::bytes_over_link() const
{
    return impl_->bytes_over_link;
}

}  // namespace sim
