// wayfarix-fetch: copies the logs off a Wayfarix logger over its Bluetooth
// serial console, on the user's computer. It drives the logger's file
// manager as a person would (see logger_console.h) and stores each file
// whole or not at all (see local_files.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpx.h"
#include "local_files.h"
#include "logger_console.h"
#include "progress.h"
#include "serial_port.h"
#include "update_sender.h"

namespace {

using fetch::Status;

// Exit codes, as the usage text gives them.
enum Exit {
    exit_ok = 0,
    exit_some_failed = 1,
    exit_usage = 2,
    exit_no_port = 3,
    exit_no_answer = 4,
    exit_not_logger = 5,
    exit_link_lost = 6,
    exit_disk = 7,
    exit_interrupted = 8,
    exit_refused = 9,
};

const char kUsage[] = "usage: wayfarix-fetch PORT --list\n"
                      "       wayfarix-fetch PORT [--out DIR] [--gpx] [--verify] [--delete-after] [NAME...]\n"
                      "       wayfarix-fetch PORT --update FILE\n"
                      "\n"
                      "Copies files off a Wayfarix GPS logger over its serial console (115200 baud):\n"
                      "the named files, or every file on the card.\n"
                      "\n"
                      "  --list           print the names of the files on the card\n"
                      "  --out DIR        store the files in DIR (default: the current folder)\n"
                      "  --gpx            also turn each log into GPX with gpsbabel (NAME.gpx)\n"
                      "  --verify         read each file twice; keep it only if both reads agree\n"
                      "  --delete-after   delete each file on the logger once it is safely on disk\n"
                      "                   (never GLOGCON.TXT, the logger's settings)\n"
                      "  --timeout SEC    silence in the middle of a file that counts as a lost link (default 10)\n"
                      "  --wait SEC       how long to wait for the logger's menu when the port opens (default 2)\n"
                      "  --update FILE    send the firmware update file FILE (wayfarix-update.bin) to the\n"
                      "                   logger, which stores it as WAYFARIX.BIN and resets to install it;\n"
                      "                   after a lost link, the same command goes on where it stopped\n"
                      "\n"
                      "A file arrives as NAME.part and is renamed NAME when complete. A file that\n"
                      "is already there with the same content is skipped; a different one is kept\n"
                      "and the new one stored as NAME-1, NAME-2, ...\n"
                      "\n"
                      "Exit codes:\n"
                      "  0  every file asked for is on disk\n"
                      "  1  some files were not fetched (not on the card, the logger could not open or\n"
                      "     read them, the two reads of --verify differ, GPX not made); the others were\n"
                      "  2  wrong command line\n"
                      "  3  the port cannot be opened (no such port, no permission, not a serial port)\n"
                      "  4  nothing answers on the port\n"
                      "  5  something answers that is not a Wayfarix file manager, or the logger\n"
                      "     is in the middle of a text entry\n"
                      "  6  the link went down; an unfinished file is left as NAME.part\n"
                      "  7  the output folder cannot be written\n"
                      "  8  interrupted (Ctrl-C); an unfinished file is left as NAME.part\n"
                      "  9  the update file is refused (damaged, cut short, or not for this logger)\n";

volatile std::sig_atomic_t g_interrupted = 0;

void on_signal(int)
{
    g_interrupted = 1;
}

struct Options {
    std::string port;
    bool list = false;
    std::string out = ".";
    bool gpx = false;
    bool verify = false;
    bool delete_after = false;
    int timeout_s = 10;
    int wait_s = 2;
    std::vector<std::string> names;
    std::string update;
};

bool parse(int argc, char** argv, Options* o, std::string* error)
{
    bool options_done = false;
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const std::string& name, std::string* v) {
            if (a == name) {
                if (i + 1 >= argc) {
                    *error = name + " needs a value";
                    return false;
                }
                *v = argv[++i];
                return true;
            }
            if (a.rfind(name + "=", 0) == 0) {
                *v = a.substr(name.size() + 1);
                return true;
            }
            return false;
        };
        std::string v;
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            plain.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "--list") {
            o->list = true;
        } else if (a == "--gpx") {
            o->gpx = true;
        } else if (a == "--verify") {
            o->verify = true;
        } else if (a == "--delete-after") {
            o->delete_after = true;
        } else if (value("--update", &v)) {
            if (v.empty()) {
                *error = "--update needs a file";
                return false;
            }
            o->update = v;
        } else if (value("--out", &v)) {
            if (v.empty()) {
                *error = "--out needs a folder";
                return false;
            }
            o->out = v;
        } else if (value("--timeout", &v) || value("--wait", &v)) {
            const std::string name = a.rfind("--wait", 0) == 0 ? "--wait" : "--timeout";
            char* end = nullptr;
            const long t = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || t < 1 || t > 3600) {
                *error = name + ": expected 1 to 3600 seconds, not \"" + v + "\"";
                return false;
            }
            (name == "--wait" ? o->wait_s : o->timeout_s) = static_cast<int>(t);
        } else if (!error->empty()) {
            return false;
        } else {
            *error = "unknown option " + a;
            return false;
        }
        if (!error->empty())
            return false;
    }
    if (plain.empty()) {
        *error = "no PORT given";
        return false;
    }
    o->port = plain[0];
    o->names.assign(plain.begin() + 1, plain.end());
    if (!o->update.empty() && (o->list || !o->names.empty() || o->gpx || o->verify || o->delete_after)) {
        *error = "--update takes no file names and no other option but --timeout and --wait";
        return false;
    }
    if (o->list && (!o->names.empty() || o->gpx || o->verify || o->delete_after)) {
        *error = "--list takes no file names and no other option";
        return false;
    }
    return true;
}

bool same_name_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

bool is_settings_file(const std::string& name)
{
    return same_name_ignoring_case(name, "GLOGCON.TXT");
}

int exit_for(Status s)
{
    switch (s) {
        case Status::ok:
            return exit_ok;
        case Status::no_answer:
            return exit_no_answer;
        case Status::not_logger:
        case Status::busy:
        case Status::protocol:
            return exit_not_logger;
        case Status::link_lost:
            return exit_link_lost;
        case Status::interrupted:
            return exit_interrupted;
        case Status::cannot_open:
        case Status::read_error:
            return exit_some_failed;
        case Status::refused:
            return exit_refused;
    }
    return exit_some_failed;
}

// The session after the menu was reached.
class Session {
public:
    Session(const Options& o, fetch::LoggerConsole& console) : o_(o), console_(console) {}

    int run(const std::vector<std::string>& on_card);

private:
    // One read of `name` into `part`; Status::ok when complete.
    Status read_into(const std::string& name, const std::string& part, const std::string& label, uint64_t* bytes);
    // Downloads, verifies and stores one file; returns a session-ending
    // exit code, or -1 to go on.
    int fetch_one(const std::string& name);
    void gpx_for(const std::string& stored_as);
    int summary(int code);

    const Options& o_;
    fetch::LoggerConsole& console_;
    std::string gpsbabel_;
    bool gpsbabel_missing_ = false;
    int fetched_ = 0, skipped_ = 0, deleted_ = 0;
    uint64_t bytes_ = 0;
    double seconds_ = 0;
    std::vector<std::string> failed_;
};

Status Session::read_into(const std::string& name, const std::string& part, const std::string& label, uint64_t* bytes)
{
    fetch::PartFile file;
    std::string error;
    if (!file.open(part, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        std::exit(exit_disk);
    }
    fetch::ProgressLine line(stdout);
    line.start(label);
    const Status s = console_.read_file(
        name, [&](const char* d, size_t n) { return file.write(d, n); }, [&](uint64_t n) { line.update(n); });
    if (!file.close(&error)) {
        std::fprintf(stderr, "\nwayfarix-fetch: %s\n", error.c_str());
        std::exit(exit_disk);
    }
    *bytes = file.bytes();
    seconds_ += line.seconds();
    bytes_ += file.bytes();
    std::string result;
    switch (s) {
        case Status::ok:
            result = "received";
            break;
        case Status::cannot_open:
            result = "not fetched: " + console_.message();
            break;
        case Status::link_lost:
        case Status::interrupted:
        case Status::read_error:
            result =
                console_.message() + "; " + part + " keeps the " + std::to_string(file.bytes()) + " bytes received";
            break;
        default:
            result = "stopped: " + console_.message();
            break;
    }
    line.finish(file.bytes(), result);
    if (s == Status::cannot_open)
        std::remove(part.c_str());
    return s;
}

int Session::fetch_one(const std::string& name)
{
    const std::string part = fetch::join(o_.out, name + ".part");
    uint64_t bytes = 0;
    Status s = read_into(name, part, name, &bytes);
    if (s == Status::cannot_open || s == Status::read_error) {
        failed_.push_back(name + " (" + console_.message() + ")");
        return -1;
    }
    if (s != Status::ok) {
        failed_.push_back(name + " (unfinished: " + part + " keeps " + std::to_string(bytes) + " bytes)");
        return exit_for(s);
    }
    if (o_.verify) {
        const std::string again = fetch::join(o_.out, name + ".verify.part");
        uint64_t bytes2 = 0;
        s = read_into(name, again, name + " (2nd read)", &bytes2);
        if (s == Status::cannot_open || s == Status::read_error) {
            std::remove(again.c_str());
            failed_.push_back(name + " (second read: " + console_.message() + ")");
            return -1;
        }
        if (s != Status::ok) {
            std::remove(again.c_str());
            failed_.push_back(name + " (second read unfinished; the first is in " + part + ")");
            return exit_for(s);
        }
        const bool agree = fetch::same_content(part, again);
        std::remove(again.c_str());
        if (!agree) {
            std::remove(part.c_str());
            std::printf("%s: the two reads differ (%llu and %llu bytes): not kept\n", name.c_str(),
                        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bytes2));
            failed_.push_back(name + " (the two reads differ)");
            return -1;
        }
    }
    fetch::Kept how = fetch::Kept::stored;
    std::string stored_as, error;
    if (!fetch::keep_download(o_.out, name, part, &how, &stored_as, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        return exit_disk;
    }
    switch (how) {
        case fetch::Kept::stored:
            std::printf("%s: stored as %s\n", name.c_str(), fetch::join(o_.out, stored_as).c_str());
            ++fetched_;
            break;
        case fetch::Kept::same:
            std::printf("%s: %s holds the same bytes already: skipped\n", name.c_str(),
                        fetch::join(o_.out, stored_as).c_str());
            ++skipped_;
            break;
        case fetch::Kept::new_name:
            std::printf("%s: a different %s is kept; the new one is stored as %s\n", name.c_str(),
                        fetch::join(o_.out, name).c_str(), fetch::join(o_.out, stored_as).c_str());
            ++fetched_;
            break;
    }
    if (o_.gpx && !is_settings_file(name))
        gpx_for(stored_as);
    if (o_.delete_after && !is_settings_file(name)) {
        bool deleted = false;
        s = console_.delete_file(name, &deleted);
        if (s != Status::ok) {
            std::printf("%s: not deleted on the logger: %s\n", name.c_str(), console_.message().c_str());
            return exit_for(s);
        }
        if (deleted) {
            std::printf("%s: deleted on the logger\n", name.c_str());
            ++deleted_;
        } else {
            std::printf("%s: the logger could not delete it\n", name.c_str());
            failed_.push_back(name + " (not deleted on the logger)");
        }
    }
    return -1;
}

void Session::gpx_for(const std::string& stored_as)
{
    if (gpsbabel_missing_)
        return;
    if (gpsbabel_.empty())
        gpsbabel_ = fetch::find_on_path("gpsbabel");
    if (gpsbabel_.empty()) {
        gpsbabel_missing_ = true;
        std::printf("%s\n", fetch::gpsbabel_install_hint().c_str());
        failed_.push_back("GPX files (gpsbabel is not installed)");
        return;
    }
    const std::string in = fetch::join(o_.out, stored_as);
    const std::string out = fetch::join(o_.out, fetch::gpx_name(stored_as));
    std::string error;
    const long points = fetch::convert_to_gpx(gpsbabel_, in, out, &error);
    if (points < 0) {
        std::printf("%s: %s\n", stored_as.c_str(), error.c_str());
        failed_.push_back(stored_as + " (no GPX: " + error + ")");
        return;
    }
    std::printf("%s: %ld track points in %s\n", stored_as.c_str(), points, out.c_str());
}

int Session::summary(int code)
{
    std::printf("%d file%s fetched, %d skipped (same content), %d failed; %llu bytes in %.1f s (%s)", fetched_,
                fetched_ == 1 ? "" : "s", skipped_, static_cast<int>(failed_.size()),
                static_cast<unsigned long long>(bytes_), seconds_, fetch::rate_text(bytes_, seconds_).c_str());
    if (o_.delete_after)
        std::printf("; %d deleted on the logger", deleted_);
    std::printf("\n");
    for (const std::string& f : failed_)
        std::printf("  failed: %s\n", f.c_str());
    if (code == exit_ok && !failed_.empty())
        code = exit_some_failed;
    return code;
}

int Session::run(const std::vector<std::string>& on_card)
{
    std::vector<std::string> wanted;
    if (o_.names.empty())
        wanted = on_card;
    for (const std::string& n : o_.names) {
        std::string found;
        for (const std::string& c : on_card)
            if (c == n)
                found = c;
        for (const std::string& c : on_card)
            if (found.empty() && same_name_ignoring_case(c, n))
                found = c;
        if (found.empty()) {
            std::printf("%s: not on the logger's card\n", n.c_str());
            failed_.push_back(n + " (not on the card)");
        } else {
            wanted.push_back(found);
        }
    }
    for (const std::string& name : wanted) {
        const int code = fetch_one(name);
        if (code >= 0) {
            std::printf("stopped: %s\n", console_.message().c_str());
            return summary(code);
        }
    }
    return summary(exit_ok);
}

// --update: the file checked here first, then sent.
int send_update(const Options& o, fetch::LoggerConsole& console, const std::string& image)
{
    fetch::ProgressLine line(stdout);
    line.start(o.update + " (" + fetch::update_version(image) + ")");
    uint64_t held = 0;
    const Status s = console.send_update(image, [&](uint64_t n) {
        held = n;
        line.update(n);
    });
    if (s == Status::ok) {
        line.finish(held, "sent; the logger resets and installs it");
        return exit_ok;
    }
    line.finish(held,
                console.message() + (s == Status::link_lost || s == Status::interrupted ? "; run again to go on" : ""));
    return exit_for(s);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return exit_ok;
        }
    }
    if (!parse(argc, argv, &o, &error)) {
        std::fprintf(stderr,
                     "wayfarix-fetch: %s\n"
                     "usage: wayfarix-fetch PORT --list\n"
                     "       wayfarix-fetch PORT [--out DIR] [--gpx] [--verify] [--delete-after] [NAME...]\n"
                     "(wayfarix-fetch --help says more)\n",
                     error.c_str());
        return exit_usage;
    }
    std::string image;
    if (!o.update.empty()) {
        if (!fetch::read_whole_file(o.update, &image, &error)) {
            std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
            return exit_usage;
        }
        const std::string why = fetch::update_refusal(image);
        if (!why.empty()) {
            std::fprintf(stderr, "wayfarix-fetch: %s: refused: %s\n", o.update.c_str(), why.c_str());
            return exit_refused;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a waiting read returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    if (!o.list && o.update.empty() && !fetch::make_dir(o.out, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        return exit_disk;
    }
    fetch::SerialPort port;
    if (!port.open(o.port, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        return exit_no_port;
    }
    fetch::Timing timing;
    timing.lost_ms = o.timeout_s * 1000;
    timing.first_menu_ms = o.wait_s * 1000;
    fetch::LoggerConsole console(port, timing, &g_interrupted);
    Status s = console.connect();
    if (s != Status::ok) {
        std::fprintf(stderr, "wayfarix-fetch: %s: %s\n", o.port.c_str(), console.message().c_str());
        if (s == Status::no_answer)
            std::fprintf(stderr, "  Is the logger switched on, paired and in range, and is this its port?\n");
        return exit_for(s);
    }
    if (!console.message().empty())
        std::fprintf(stderr, "note: %s\n", console.message().c_str());  // not in a --list
    if (!o.update.empty())
        return send_update(o, console, image);
    std::vector<std::string> names;
    s = console.list(&names);
    if (s != Status::ok) {
        std::fprintf(stderr, "wayfarix-fetch: %s: %s\n", o.port.c_str(), console.message().c_str());
        return exit_for(s);
    }
    if (o.list) {
        for (const std::string& n : names)
            std::printf("%s\n", n.c_str());
        return exit_ok;
    }
    Session session(o, console);
    return session.run(names);
}
