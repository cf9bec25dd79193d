#include "logger_console.h"

#include <chrono>

#include "app/menu_text.h"

namespace fetch {

const std::string kMenuText = file_manager_menu_text();
const std::string kEndText = "\r\n\r\nEnd.\r\n\r\n";

namespace {

const std::string kReadPrompt = "\r\nEnter the name of the file you wish to read: ";
const std::string kDeletePrompt = "\r\nEnter the name of the file you wish to delete: ";
const std::string kAfterName = "\r\n\r\n";
const std::string kFailedOpen = "\r\nFailed to open file.\r\n";
const std::string kFailedRead = "\r\n\r\nFailed to read ";
const std::string kDone = "\r\nDone.\r\n";
const std::string kFailed = "\r\nFailed.\r\n";
const std::string kSettingsTitle = "\r\nWayfarix Settings Menu\r\n";
const std::string kSettingsTail = "9) Return to main menu\r\n";
const std::string kLogWhatTail = "9) Quit\r\n ";
const std::string kSaving = "Saving new config file, returning to main menu...\r\n\r\n";
const std::string kListEnd = "\r\n\r\n" + kMenuText;
const std::string kFileEnd = kEndText + kMenuText;
constexpr size_t kNameEntryMax = 50;       // the logger's name entry ends by itself after 50 characters
constexpr size_t kHoldBack = 4096;         // bytes kept back until the end of a file is known
constexpr int kConnectMaxMs = 4000;        // a port that never goes quiet is not the logger
constexpr char kStopPassThrough = '\x13';  // control-S ends "Listen to GPS"

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& s, const std::string& head)
{
    return s.compare(0, head.size(), head) == 0;
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The logger's report of a card read error at the end of a file's bytes:
// "\r\n\r\nFailed to read -N\r\n\r\n". Returns where it starts, or npos.
size_t read_error_at(const std::string& content)
{
    size_t at = content.rfind(kFailedRead);
    if (at == std::string::npos)
        return at;
    size_t p = at + kFailedRead.size();
    if (p < content.size() && content[p] == '-')
        ++p;
    size_t digits = p;
    while (p < content.size() && content[p] >= '0' && content[p] <= '9')
        ++p;
    if (p == digits || content.compare(p, std::string::npos, "\r\n\r\n") != 0)
        return std::string::npos;
    return at;
}

}  // namespace

std::string excerpt(const std::string& bytes, size_t max)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > max)
        out += "...";
    return out;
}

LoggerConsole::LoggerConsole(SerialPort& port, Timing timing, const volatile std::sig_atomic_t* interrupted)
    : port_(port), timing_(timing), interrupted_(interrupted)
{
}

Status LoggerConsole::fail(Status s, const std::string& message)
{
    message_ = message;
    return s;
}

LoggerConsole::Got LoggerConsole::receive(int wait_ms)
{
    if (interrupted_ != nullptr && *interrupted_ != 0)
        return Got::interrupted;
    switch (port_.read_some(&in_, wait_ms)) {
        case SerialPort::Read::data:
            return Got::data;
        case SerialPort::Read::quiet:
            return interrupted_ != nullptr && *interrupted_ != 0 ? Got::interrupted : Got::quiet;
        case SerialPort::Read::hang_up:
            break;
    }
    return Got::hang_up;
}

// Everything the other side sends until it falls quiet: the first byte
// within first_ms, then until a pause of quiet_ms, at most max_ms in all.
Status LoggerConsole::collect(int first_ms, int max_ms)
{
    const int64_t start = now_ms();
    int wait = first_ms;
    for (;;) {
        const size_t before = in_.size();
        Got g = receive(wait);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g == Got::hang_up)
            return fail(Status::link_lost, "the port hung up");
        if (g == Got::quiet && in_.size() == before)
            return Status::ok;
        wait = timing_.quiet_ms;
        if (now_ms() - start > max_ms)
            return Status::ok;
    }
}

// Reads until what was received ends with `tail`; a silence of silence_ms
// before that means the link is gone.
Status LoggerConsole::wait_tail(const std::string& tail, int silence_ms)
{
    while (!ends_with(in_, tail)) {
        Got g = receive(silence_ms);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g == Got::hang_up)
            return fail(Status::link_lost, "the link went down");
        if (g == Got::quiet)
            return fail(Status::link_lost, "the logger stopped answering (waiting for \"" + excerpt(tail, 30) +
                                               "\", got \"" + excerpt(in_) + "\")");
    }
    return Status::ok;
}

Status LoggerConsole::send(const std::string& keys)
{
    if (!port_.write_all(keys))
        return fail(Status::link_lost, "the link went down");
    return Status::ok;
}

// One character at a time, each after the echo of the one before: the
// name entry reads the port without a buffer worth relying on.
Status LoggerConsole::type_name(const std::string& name)
{
    for (char c : name) {
        in_.clear();
        Status s = send(std::string(1, c));
        if (s == Status::ok)
            s = wait_tail(std::string(1, c), timing_.lost_ms);
        if (s != Status::ok)
            return s;
        if (in_.size() != 1)
            return fail(Status::protocol, "unexpected answer while typing the name: \"" + excerpt(in_) + "\"");
    }
    in_.clear();
    return send("\r");
}

// Leaves the settings menu, which waits for a key, with "9": the logger
// saves its settings and prints the file manager menu.
Status LoggerConsole::leave_settings()
{
    in_.clear();
    Status s = send("9");
    if (s == Status::ok)
        s = wait_tail(kSaving, timing_.lost_ms);
    if (s == Status::ok)
        s = wait_tail(kMenuText, timing_.lost_ms);
    if (s == Status::ok)
        s = collect(timing_.quiet_ms, kConnectMaxMs);
    if (s != Status::ok)
        return s;
    if (!ends_with(in_, kMenuText))
        return fail(Status::protocol, "no file manager after the settings menu: \"" + excerpt(in_) + "\"");
    in_.clear();
    return Status::ok;
}

// Types a space (every menu answers it by printing itself again) and
// takes the answer, once the logger falls quiet.
Status LoggerConsole::answer_to_space(std::string* reply)
{
    in_.clear();
    Status s = send(" ");
    if (s == Status::ok)
        s = collect(timing_.first_answer_ms, kConnectMaxMs);
    *reply = in_;
    return s;
}

Status LoggerConsole::connect()
{
    message_.clear();
    Status s = collect(timing_.first_menu_ms, timing_.first_menu_ms + kConnectMaxMs);
    if (s != Status::ok)
        return s;
    if (ends_with(in_, kMenuText)) {
        in_.clear();
        return Status::ok;
    }
    const std::string before = in_;
    std::string reply;
    s = answer_to_space(&reply);
    if (s != Status::ok)
        return s;
    if (ends_with(reply, kMenuText)) {
        in_.clear();
        return Status::ok;
    }
    if (ends_with(reply, kLogWhatTail)) {
        in_.clear();
        s = send("9");
        if (s == Status::ok)
            s = wait_tail(kSettingsTail, timing_.lost_ms);
        if (s != Status::ok)
            return s;
        reply = in_;
    }
    if (ends_with(reply, kSettingsTail)) {
        message_ = "the logger was in its settings menu: left it with 9, which saves the settings it holds";
        return leave_settings();
    }
    if ((before + reply).find("$GP") != std::string::npos) {
        in_.clear();
        s = send(std::string(1, kStopPassThrough));
        if (s == Status::ok)
            s = collect(timing_.first_answer_ms, kConnectMaxMs);
        if (s != Status::ok)
            return s;
        if (ends_with(in_, kMenuText)) {
            message_ = "the logger was passing the GPS receiver through: stopped it with control-S";
            in_.clear();
            return Status::ok;
        }
        reply = in_;
    }
    if (reply == " ")
        return fail(Status::busy, "the logger is waiting for typed text (a file name, a time or a holdoff): "
                                  "finish it in a terminal, then try again");
    if (before.empty() && reply.empty())
        return fail(Status::no_answer, "nothing answers");
    return fail(Status::not_logger,
                "something answers, but not a Wayfarix logger: \"" + excerpt(before + reply) + "\"");
}

Status LoggerConsole::list(std::vector<std::string>* names)
{
    message_.clear();
    names->clear();
    in_.clear();
    Status s = send("1");
    for (;;) {
        if (s != Status::ok)
            return s;
        if (in_.size() >= kAfterName.size() && !starts_with(in_, kAfterName))
            return fail(Status::protocol, "unexpected listing: \"" + excerpt(in_) + "\"");
        const size_t end = in_.size() >= kAfterName.size() ? in_.find(kListEnd, kAfterName.size()) : std::string::npos;
        if (end != std::string::npos) {
            const std::string body = in_.substr(kAfterName.size(), end - kAfterName.size());
            size_t from = 0;
            for (size_t at; (at = body.find("\n\r", from)) != std::string::npos; from = at + 2)
                names->push_back(body.substr(from, at - from));
            in_.clear();
            return Status::ok;
        }
        Got g = receive(timing_.lost_ms);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g != Got::data)
            return fail(Status::link_lost, g == Got::hang_up ? "the link went down during the listing"
                                                             : "the logger stopped answering during the listing");
    }
}

Status LoggerConsole::read_file(const std::string& name, const Sink& sink, const Progress& progress)
{
    message_.clear();
    if (name.empty() || name.size() > kNameEntryMax)
        return fail(Status::cannot_open, "the logger's name entry takes 1 to 50 characters");
    in_.clear();
    Status s = send("2");
    if (s == Status::ok)
        s = wait_tail(kReadPrompt, timing_.lost_ms);
    if (s == Status::ok)
        s = type_name(name);
    while (s == Status::ok && in_.size() < kAfterName.size()) {
        Got g = receive(timing_.lost_ms);
        if (g == Got::interrupted)
            s = fail(Status::interrupted, "interrupted");
        else if (g != Got::data)
            s = fail(Status::link_lost, "the logger stopped answering after the name");
    }
    if (s != Status::ok)
        return s;
    // The file's first bytes may have come with the line break.
    if (!starts_with(in_, kAfterName))
        return fail(Status::protocol, "unexpected answer to the name: \"" + excerpt(in_) + "\"");
    in_.erase(0, kAfterName.size());

    // in_ now holds the bytes that may still be the end text and the menu;
    // older ones go to the sink.
    uint64_t given = 0;
    auto give = [&](size_t n) {
        if (n == 0)
            return true;
        bool ok = sink(in_.data(), n);
        in_.erase(0, n);
        given += n;
        return ok;
    };
    auto lost = [&](Status st, const std::string& why) {
        give(in_.size());
        return fail(st, why);
    };
    int64_t last_byte = now_ms();
    int spaces = 0;  // typed during this file; each the logger heard gave one more menu
    for (;;) {
        const size_t before = in_.size();
        Got g = receive(timing_.quiet_ms);
        if (g == Got::interrupted)
            return lost(Status::interrupted, "interrupted");
        if (g == Got::hang_up)
            return lost(Status::link_lost, "the link went down");
        if (in_.size() != before) {
            last_byte = now_ms();
            if (in_.size() > 2 * kHoldBack && !give(in_.size() - kHoldBack))
                return fail(Status::interrupted, "cannot store the file");
            if (progress)
                progress(given + in_.size());
            continue;
        }
        if (now_ms() - last_byte > timing_.lost_ms)
            return lost(Status::link_lost, "the logger stopped sending");
        // Quiet: the logger may be waiting for a key. Behind its end text and
        // menu may come the menus it printed for spaces typed before, when
        // the link held the end back.
        size_t tail = 0;
        std::string end = kFileEnd;
        for (int m = 0; m <= spaces && tail == 0; ++m, end += kMenuText)
            if (ends_with(in_, end))
                tail = end.size();
        const bool failed_open = given == 0 && starts_with(in_, kFailedOpen) && ends_with(in_, kSettingsTail);
        if (tail == 0 && !failed_open)
            continue;
        std::string reply;
        std::string held;
        held.swap(in_);
        s = answer_to_space(&reply);
        ++spaces;
        in_.swap(held);
        if (s != Status::ok) {
            in_ += reply;
            return lost(s, message_);
        }
        if (tail != 0 && reply == kMenuText) {
            in_.resize(in_.size() - tail);
            const size_t err = read_error_at(in_);
            if (err != std::string::npos) {
                const std::string report = in_.substr(err + 4, in_.size() - err - 8);
                in_.resize(err);
                return lost(Status::read_error, "the logger reported \"" + report + "\"");
            }
            give(in_.size());
            return Status::ok;
        }
        if (failed_open && starts_with(reply, "\r\n" + kSettingsTitle) && ends_with(reply, kSettingsTail)) {
            in_.clear();
            s = leave_settings();
            return s == Status::ok ? fail(Status::cannot_open, "the logger could not open it") : s;
        }
        // The space was thrown away, or its answer is still on its way: the
        // file goes on, and what looked like its end was its own bytes.
        if (!reply.empty())
            last_byte = now_ms();
        in_ += reply;
    }
}

Status LoggerConsole::delete_file(const std::string& name, bool* deleted)
{
    message_.clear();
    *deleted = false;
    if (name.empty() || name.size() > kNameEntryMax)
        return fail(Status::cannot_open, "the logger's name entry takes 1 to 50 characters");
    in_.clear();
    Status s = send("3");
    if (s == Status::ok)
        s = wait_tail(kDeletePrompt, timing_.lost_ms);
    if (s == Status::ok)
        s = type_name(name);
    if (s == Status::ok)
        s = wait_tail(kMenuText, timing_.lost_ms);
    if (s != Status::ok)
        return s;
    if (in_ == kDone + kMenuText) {
        *deleted = true;
    } else if (in_ != kFailed + kMenuText) {
        return fail(Status::protocol, "unexpected answer to the deletion: \"" + excerpt(in_) + "\"");
    }
    in_.clear();
    return Status::ok;
}

}  // namespace fetch
