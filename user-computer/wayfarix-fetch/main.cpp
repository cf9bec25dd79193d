// wayfarix-fetch: copies the logs off a Wayfarix logger over its Bluetooth
// serial console, on the user's computer. It drives the logger's file
// manager (see logger_console.h), stores each file whole or not at all (see
// local_files.h), and leaves the logger logging again afterwards.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpx.h"
#include "local_files.h"
#include "log_date.h"
#include "logger_console.h"
#include "options.h"
#include "progress.h"
#include "serial_port.h"

namespace {

using fetch::CardEntry;
using fetch::Options;
using fetch::Status;

// Exit codes, as the help text gives them.
enum Exit {
    // The numbers are repeated in kHelpTail, so a change here needs one there. Functions return
    // them as plain int and use -1 for "go on", so a code must not be negative.
    exit_ok = 0,
    exit_some_failed = 1,
    exit_usage = 2,
    exit_no_port = 3,
    exit_no_answer = 4,
    exit_not_logger = 5,
    exit_link_lost = 6,
    exit_disk = 7,
    exit_interrupted = 8,
    exit_port_in_use = 9,
};

// What --help says after the options.
const char kHelpTail[] = "\n"
                         "A file arrives as NAME.part and gets its name only when all the bytes the\n"
                         "logger gave as its size are there. A file already on disk with the size the\n"
                         "logger gives is skipped (with --delete-after it is read and compared first);\n"
                         "a log that grew since it was stored is stored again whole in its place; a\n"
                         "different file is kept and the new one stored as NAME-1, NAME-2, ...\n"
                         "A log gets the time of its last fix as its modification time.\n"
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
                         "  9  another program has the port open\n";

// The type the C++ standard lets a signal handler write. main passes its address to LoggerConsole,
// and nothing sets it back to 0, so an interrupt holds for the rest of the run.
volatile std::sig_atomic_t g_interrupted = 0;

// Sets a flag and nothing more: printing, closing files or allocating memory is not allowed inside
// a signal handler in general.
void on_signal(int)
{
    g_interrupted = 1;
}

// Folds only the letters a to z, whatever the locale: "Log1.txt" equals "LOG1.TXT", while bytes
// outside ASCII must match exactly.
bool same_name_ignoring_case(const std::string& a, const std::string& b)
{
    // Besides settling the result early, equal lengths make b[i] valid in the loop, which counts
    // by a.size().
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

// Goes by the 8.3 name, which stands for exactly one entry. fetch_one uses the answer to keep this
// file from GPX conversion and from deletion.
bool is_settings_file(const CardEntry& e)
{
    return same_name_ignoring_case(e.short_name, "GLOGCON.TXT");
}

// Several results share a code: whatever shows that the other side is not at a usable menu gives
// 5, and trouble with a single file gives 1.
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
    }
    // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
    // warn when a Status is added and not handled here.
    return exit_some_failed;
}

// The entry a name on the command line means: its long name as typed, else
// without regard to case, else its 8.3 name; nullptr when none.
const CardEntry* entry_named(const std::vector<CardEntry>& on_card, const std::string& n)
{
    // Three whole passes, not one with three tests, so that a better match late in the listing
    // wins over a weaker one before it. If the typed name is the 8.3 name of the first entry and
    // the long name of the fifth, the fifth is meant. The pointer returned points into on_card and
    // holds only while that vector is unchanged.
    for (const CardEntry& c : on_card)
        if (c.name == n)
            return &c;
    for (const CardEntry& c : on_card)
        if (same_name_ignoring_case(c.name, n))
            return &c;
    for (const CardEntry& c : on_card)
        if (same_name_ignoring_case(c.short_name, n))
            return &c;
    return nullptr;
}

// The session after the menu was reached.
class Session {
public:
    // Keeps references, not copies: the options and the console must outlive the session.
    Session(const Options& o, fetch::LoggerConsole& console) : o_(o), console_(console) {}

    int run(const std::vector<CardEntry>& on_card);

private:
    // One read of `file` into `part`; Status::ok when all its bytes came.
    Status read_into(const CardEntry& file, const std::string& part, const std::string& label, uint64_t* bytes);
    // Downloads, verifies and stores one file; returns a session-ending
    // exit code, or -1 to go on.
    int fetch_one(const CardEntry& file);
    // Returns as fetch_one does, since fetch_one hands the value straight on.
    int delete_on_logger(const CardEntry& file);
    // Returns nothing because a failed conversion must not end the session; it is only noted in
    // failed_.
    void gpx_for(const std::string& stored_as);
    int summary(int code);

    const Options& o_;
    fetch::LoggerConsole& console_;
    // Empty until the first conversion looks the program up, then reused for later files.
    std::string gpsbabel_;
    // Set when the lookup failed, so that the hint and the entry in failed_ come once and not for
    // every log.
    bool gpsbabel_missing_ = false;
    int fetched_ = 0, skipped_ = 0, deleted_ = 0;
    // All bytes received, with the second reads of --verify and the unfinished files. seconds_
    // covers the same reads, so the rate in the summary is that of the link, not of the files
    // kept.
    uint64_t bytes_ = 0;
    double seconds_ = 0;
    // One text per failure, for the summary. A single entry is enough to turn exit code 0 into 1.
    std::vector<std::string> failed_;
};

// The console pushes the content through the first lambda into the part file and reports the count
// through the second. The status returned concerns the logger and the link only; a disk failure
// does not come back to the caller.
Status Session::read_into(const CardEntry& file, const std::string& part, const std::string& label, uint64_t* bytes)
{
    fetch::PartFile out;
    std::string error;
    // No Status stands for a disk failure, so the program ends here with its own exit code,
    // without a summary.
    if (!out.open(part, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        std::exit(exit_disk);
    }
    fetch::ProgressLine line(stdout);
    line.start(label);
    uint64_t size = 0;
    const Status s = console_.read_file(
        file, [&](const char* d, size_t n) { return out.write(d, n); }, [&](uint64_t n) { line.update(n); }, &size);
    // Checked before s is looked at, so a disk error ends the program whatever the download's own
    // result was.
    if (!out.close(&error)) {
        std::fprintf(stderr, "\nwayfarix-fetch: %s\n", error.c_str());
        std::exit(exit_disk);
    }
    *bytes = out.bytes();
    // Time and bytes are added for failed reads too, which keeps the two totals in step.
    seconds_ += line.seconds();
    bytes_ += out.bytes();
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
            result = console_.message() + "; " + part + " keeps the " + std::to_string(out.bytes()) + " bytes received";
            break;
        default:
            result = "stopped: " + console_.message();
            break;
    }
    line.finish(out.bytes(), result);
    // When the logger could not open its file, the part file made above has no use. The other
    // failures leave it with the bytes that came.
    if (s == Status::cannot_open)
        std::remove(part.c_str());
    // Whole means: as many bytes as the logger gave as the file's size, and
    // the size the listing gave.
    if (s == Status::ok && (out.bytes() != size || size != file.size)) {
        std::printf("%s: %llu bytes stored, the logger gave %llu: not kept\n", file.name.c_str(),
                    static_cast<unsigned long long>(out.bytes()), static_cast<unsigned long long>(file.size));
        // As a read_error this costs one file: fetch_one notes it and the session goes on with the
        // next.
        return Status::read_error;
    }
    return s;
}

// The order matters: read into the part file, verify, take the date, give the file its final name,
// set its time, convert, and delete on the logger last, when the copy is in place.
int Session::fetch_one(const CardEntry& file)
{
    const std::string& name = file.name;
    // A file already whole on disk is not read again, unless it is to be
    // deleted on the logger: then it is compared first.
    std::string whole_as;
    // Size is the only test here, and nothing is read over the link. With delete_after set the
    // file is always read, so that keep_download can compare its content.
    if (!o_.delete_after && fetch::find_same_size(o_.out, name, file.size, &whole_as)) {
        std::printf("%s: %s is already whole (%llu bytes): skipped\n", name.c_str(),
                    fetch::join(o_.out, whole_as).c_str(), static_cast<unsigned long long>(file.size));
        ++skipped_;
        // A skipped file is still converted, so logs fetched by an earlier run can get their GPX
        // without being read again.
        if (o_.gpx && !is_settings_file(file))
            gpx_for(whole_as);
        return -1;
    }
    const std::string part = fetch::join(o_.out, name + ".part");
    uint64_t bytes = 0;
    Status s = read_into(file, part, name, &bytes);
    // These two concern this file alone, so the session goes on. The message can be empty when
    // read_into itself refused the sizes; "not whole" then stands in for it.
    if (s == Status::cannot_open || s == Status::read_error) {
        failed_.push_back(name + " (" + (console_.message().empty() ? "not whole" : console_.message()) + ")");
        return -1;
    }
    // What is left are failures of the link or the dialogue, or an interrupt, after which no
    // further file can be read. The entry is added first so that the summary still shows it.
    if (s != Status::ok) {
        failed_.push_back(name + " (unfinished: " + part + " keeps " + std::to_string(bytes) + " bytes)");
        return exit_for(s);
    }
    // The second read goes to a file of its own and serves only for the comparison; the first
    // stays the one to be stored.
    if (o_.verify) {
        const std::string again = fetch::join(o_.out, name + ".verify.part");
        uint64_t bytes2 = 0;
        s = read_into(file, again, name + " (2nd read)", &bytes2);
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
        // Compares content, because both reads have already passed the size check and a wrong byte
        // would not show in the counts.
        const bool agree = fetch::same_content(part, again);
        std::remove(again.c_str());
        if (!agree) {
            // Nothing tells which of the two reads is right, so neither is kept.
            std::remove(part.c_str());
            std::printf("%s: the two reads differ (%llu and %llu bytes): not kept\n", name.c_str(),
                        static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bytes2));
            failed_.push_back(name + " (the two reads differ)");
            return -1;
        }
    }
    // The log's own time, taken before the part file gets its place.
    long long fix_time = 0;
    // Must come before keep_download, after which the bytes are found under stored_as and no
    // longer under this path.
    const bool dated = fetch::last_fix_time(part, &fix_time);
    fetch::Kept how = fetch::Kept::stored;
    std::string stored_as, error;
    // Unlike the disk failures in read_into this one returns, so the summary is printed and the
    // logger still gets its reset.
    if (!fetch::keep_download(o_.out, name, part, &how, &stored_as, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        return exit_disk;
    }
    const std::string path = fetch::join(o_.out, stored_as);
    switch (how) {
        case fetch::Kept::stored:
            std::printf("%s: stored as %s\n", name.c_str(), path.c_str());
            ++fetched_;
            break;
        case fetch::Kept::grown:
            std::printf("%s: it grew since %s was stored: stored again whole\n", name.c_str(), path.c_str());
            ++fetched_;
            break;
        // Counts as skipped although the file was read in full; its bytes are in bytes_ all the
        // same.
        case fetch::Kept::same:
            std::printf("%s: %s holds the same bytes already: skipped\n", name.c_str(), path.c_str());
            ++skipped_;
            break;
        case fetch::Kept::new_name:
            std::printf("%s: a different %s is kept; the new one is stored as %s\n", name.c_str(),
                        fetch::join(o_.out, name).c_str(), path.c_str());
            ++fetched_;
            break;
    }
    // A file that was there already keeps the time it has. Failing to set the time is printed but
    // is no failure, since the content is stored.
    if (dated && how != fetch::Kept::same && !fetch::set_modified(path, fix_time))
        std::printf("%s: cannot set its time\n", path.c_str());
    if (o_.gpx && !is_settings_file(file))
        gpx_for(stored_as);
    // The one step that cannot be undone, so it comes after keep_download has succeeded. A failed
    // GPX conversion does not hold it back, and the settings file is never deleted.
    if (o_.delete_after && !is_settings_file(file))
        return delete_on_logger(file);
    return -1;
}

// Only a file whose every byte is on disk comes here (read_into checked
// the count against the size the logger gave, and --verify both reads);
// it is named by the name that opens exactly that file.
int Session::delete_on_logger(const CardEntry& file)
{
    bool deleted = false;
    // Two results: the Status tells whether the dialogue worked, `deleted` what the logger
    // answered. A failed dialogue ends the session, while a "Failed." answer only adds an entry
    // and the next file follows.
    const Status s = console_.delete_file(file, &deleted);
    if (s != Status::ok) {
        std::printf("%s: not deleted on the logger: %s\n", file.name.c_str(), console_.message().c_str());
        return exit_for(s);
    }
    if (deleted) {
        std::printf("%s: deleted on the logger\n", file.name.c_str());
        ++deleted_;
    } else {
        std::printf("%s: the logger could not delete it\n", file.name.c_str());
        failed_.push_back(file.name + " (not deleted on the logger)");
    }
    return -1;
}

void Session::gpx_for(const std::string& stored_as)
{
    if (gpsbabel_missing_)
        return;
    // Searched for at the first conversion, so a run that converts nothing does not need gpsbabel.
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
    // Only a negative count means failure; 0 points is a valid result.
    if (points < 0) {
        std::printf("%s: %s\n", stored_as.c_str(), error.c_str());
        failed_.push_back(stored_as + " (no GPX: " + error + ")");
        return;
    }
    std::printf("%s: %ld track points in %s\n", stored_as.c_str(), points, out.c_str());
}

// Failures are counted by entries, not files: a log that was stored but not deleted is both
// fetched and failed, and a missing gpsbabel adds one entry for the whole run.
int Session::summary(int code)
{
    std::printf("%d file%s fetched, %d skipped (already on disk), %d failed; %llu bytes in %.1f s (%s)", fetched_,
                fetched_ == 1 ? "" : "s", skipped_, static_cast<int>(failed_.size()),
                static_cast<unsigned long long>(bytes_), seconds_, fetch::rate_text(bytes_, seconds_).c_str());
    if (o_.delete_after)
        std::printf("; %d deleted on the logger", deleted_);
    std::printf("\n");
    for (const std::string& f : failed_)
        std::printf("  failed: %s\n", f.c_str());
    // Only success is turned into 1. A code that ended the session says more and is kept.
    if (code == exit_ok && !failed_.empty())
        code = exit_some_failed;
    return code;
}

int Session::run(const std::vector<CardEntry>& on_card)
{
    std::vector<CardEntry> wanted;
    if (o_.names.empty())
        for (const CardEntry& c : on_card)
            if (!c.directory)
                wanted.push_back(c);
    // A name that cannot be served is noted and the others are still fetched, in the order of the
    // command line.
    for (const std::string& n : o_.names) {
        const CardEntry* found = entry_named(on_card, n);
        if (found == nullptr) {
            std::printf("%s: not on the logger's card\n", n.c_str());
            failed_.push_back(n + " (not on the card)");
        } else if (found->directory) {
            std::printf("%s: a folder, not a file\n", n.c_str());
            failed_.push_back(n + " (a folder)");
        } else {
            wanted.push_back(*found);
        }
    }
    for (const CardEntry& file : wanted) {
        const int code = fetch_one(file);
        // Any code from 0 up ends the session; the files after this one are not tried and do not
        // appear among the failures.
        if (code >= 0) {
            std::printf("stopped: %s\n", console_.message().c_str());
            return summary(code);
        }
    }
    return summary(exit_ok);
}

// The logger goes back to logging unless it was asked to stay at its menus
// (or the link is gone, when it does so by itself).
int leave_logger(const Options& o, fetch::LoggerConsole& console, int code)
{
    // A reset needs a working link, so none is sent once it is lost. After an interrupt the flag
    // the console holds is still set, and the user wants to get out.
    if (o.stay || code == exit_link_lost || code == exit_interrupted)
        return code;
    if (console.reset() != Status::ok) {
        std::fprintf(stderr, "wayfarix-fetch: the logger did not take the reset: %s\n", console.message().c_str());
        // A reset that fails spoils a run that went well until then, but it does not hide an
        // earlier code, which names the first cause.
        return code == exit_ok ? exit_link_lost : code;
    }
    // Left out with --list, so that standard output holds nothing but the entries.
    if (!o.list)
        std::printf("the logger was reset: it logs again once the link is down\n");
    return code;
}

void catch_signals()
{
#ifdef _WIN32
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#else
    // The braces zero the whole struct, so sa_flags is 0 and no field is left undefined.
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a waiting read returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Closing the terminal counts as an interrupt too, instead of killing the program in the
    // middle of a file.
    sigaction(SIGHUP, &sa, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string error;
    // Looked for before the options are parsed, so --help works even beside a wrong option and
    // exits with 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs((fetch::help_text() + kHelpTail).c_str(), stdout);
            return exit_ok;
        }
    }
    if (!fetch::parse_options(argc, argv, &o, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n%s(wayfarix-fetch --help says more)\n", error.c_str(),
                     fetch::usage_lines().c_str());
        return exit_usage;
    }
#ifdef _WIN32
    // Lines as they are ("\n"), each as soon as it is printed.
    _setmode(_fileno(stdout), _O_BINARY);
    // Microsoft's C runtime treats line buffering as full buffering, so buffering is switched off
    // altogether.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    // Without this, output into a pipe or file would be held back in large blocks and a long
    // download would seem silent.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    // In place before the port is opened, so that an interrupt during connect already goes through
    // the flag.
    catch_signals();

    // Done before the port is touched: an unusable folder shows up before the logger is disturbed.
    // A listing stores nothing and needs no folder.
    if (!o.list && !fetch::make_dir(o.out, &error)) {
        std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
        return exit_disk;
    }
    fetch::SerialPort port;
    switch (port.open(o.port, &error)) {
        case fetch::SerialPort::Open::ok:
            break;
        case fetch::SerialPort::Open::in_use:
            std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
            return exit_port_in_use;
        case fetch::SerialPort::Open::failed:
            std::fprintf(stderr, "wayfarix-fetch: %s\n", error.c_str());
            return exit_no_port;
    }
    fetch::Timing timing;
    // The options are in seconds and Timing in milliseconds: 10 becomes 10000. The two short waits
    // keep their defaults.
    timing.lost_ms = o.timeout_s * 1000;
    timing.first_menu_ms = o.wait_s * 1000;
    // Holds the port by reference; the port is declared first and so is destroyed last.
    fetch::LoggerConsole console(port, timing, &g_interrupted);
    Status s = console.connect();
    if (s != Status::ok) {
        std::fprintf(stderr, "wayfarix-fetch: %s: %s\n", o.port.c_str(), console.message().c_str());
        if (s == Status::no_answer)
            std::fprintf(stderr, "  Is the logger switched on, paired and in range, and is this its port?\n");
        // No reset here: it is a key of the file manager's menu, and that menu was not reached.
        return exit_for(s);
    }
    // connect can leave a message even when it succeeds, telling what it did to reach the menu.
    if (!console.message().empty())
        std::fprintf(stderr, "note: %s\n", console.message().c_str());  // not in a --list
    std::vector<CardEntry> entries;
    s = console.list(&entries);
    if (s != Status::ok) {
        std::fprintf(stderr, "wayfarix-fetch: %s: %s\n", o.port.c_str(), console.message().c_str());
        return exit_for(s);
    }
    if (o.list) {
        // One entry a line, split by tabs for other programs: long name, size, 8.3 name. A slash
        // marks a folder and cannot be mistaken for part of a name, since FAT names cannot hold
        // one.
        for (const CardEntry& e : entries)
            std::printf("%s%s\t%llu\t%s\n", e.name.c_str(), e.directory ? "/" : "",
                        static_cast<unsigned long long>(e.size), e.short_name.c_str());
        return leave_logger(o, console, exit_ok);
    }
    Session session(o, console);
    // run comes first and its code passes through leave_logger, which resets the logger only after
    // the last file is done.
    return leave_logger(o, console, session.run(entries));
}
