/*
 * Operates the logger through its text menus as a person at a terminal would: it sends keys and
 * recognises the answers by their wording. Received bytes gather in in_ through receive, and
 * collect, wait_text and wait_tail wait on it for silence, for a text anywhere, or for a text at
 * the very end. connect must succeed first, since it brings the logger to the file manager's menu.
 * list, read_file and delete_file start there and, when they succeed, leave the logger there again
 * through wait_menu. After a failure in mid-command the logger may be anywhere, so connect is
 * needed again; the reason is in message_.
 */
#include "logger_console.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/menu_text.h"

namespace fetch {

namespace {

const std::string kTitle = file_manager_title();
const std::string kReadPrompt = read_prompt();
const std::string kDeletePrompt = delete_prompt();
const std::string kListBegin = tool_list_begin();
const std::string kListEnd = tool_list_end();
const std::string kToolPrompt = tool_read_prompt();
const std::string kSize = tool_read_size();
const std::string kReadOk = tool_read_ok();
const std::string kReadFailed = tool_read_failed();
const std::string kNoFile = tool_no_file();
const std::string kReset = reset_text();
// These literals, like the texts fetched above, have to match the logger's output byte for byte,
// line ends included.
const std::string kDone = "\r\nDone.\r\n";
const std::string kFailed = "\r\nFailed.\r\n";
const std::string kSettingsTitle = "\r\nWayfarix Settings Menu\r\n";
const std::string kSettingsTail = "9) Return to main menu\r\n";
const std::string kLogWhatTail = "9) Quit\r\n ";
const std::string kSaving = "Saving new config file, returning to main menu...\r\n\r\n";
constexpr size_t kNameEntryMax = 50;       // the logger's name entry ends by itself after 50 characters
constexpr int kConnectMaxMs = 4000;        // a port that never goes quiet is not the logger
constexpr int kFirstLookMs = 2000;         // for what the logger prints by itself when the port opens
constexpr char kStopPassThrough = '\x13';  // control-S ends "Listen to GPS"

bool ends_with(const std::string& s, const std::string& tail)
{
    // The length test keeps the subtraction from wrapping below zero.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string& s, const std::string& head)
{
    // False when s is shorter than head. read_file also calls it with the arguments swapped, to
    // ask whether a partial answer can still become the expected one.
    return s.compare(0, head.size(), head) == 0;
}

int64_t now_ms()
{
    using namespace std::chrono;
    // The steady clock does not jump when the computer's time is set, so waits keep their length.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A line of the listing for tools: "f SIZE SHORT LONG".
bool parse_entry(const std::string& line, CardEntry* e)
{
    // "f 1234 LOG0.TXT my log.txt" gives size 1234, short name LOG0.TXT and name "my log.txt". The
    // long name comes last and takes the rest of the line, because it may contain spaces.
    if (line.size() < 2 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ')
        return false;
    e->directory = line[0] == 'd';
    const size_t size_end = line.find(' ', 2);
    if (size_end == std::string::npos || size_end == 2)
        return false;
    e->size = 0;
    for (size_t i = 2; i < size_end; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        e->size = e->size * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    const size_t short_end = line.find(' ', size_end + 1);
    if (short_end == std::string::npos || short_end == size_end + 1)
        return false;
    e->short_name = line.substr(size_end + 1, short_end - size_end - 1);
    e->name = line.substr(short_end + 1);
    return !e->name.empty();
}

}  // namespace

// Makes received bytes printable for a message: byte 0x13 becomes the four characters \x13. max
// counts input bytes, so the result can be longer than max.
std::string excerpt(const std::string& bytes, size_t max)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        // Unsigned, so that bytes from 0x80 up are not negative and c >> 4 stays within the table.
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

// interrupted may be null, and then no wait can be broken off by it. Otherwise it must stay valid
// as long as this object, since it is read again at every receive.
LoggerConsole::LoggerConsole(SerialPort& port, Timing timing, const volatile std::sig_atomic_t* interrupted)
    : port_(port), timing_(timing), interrupted_(interrupted)
{
}

// Returns the status it was given, so that a caller can record the message and leave in one
// statement.
Status LoggerConsole::fail(Status s, const std::string& message)
{
    message_ = message;
    return s;
}

// The flag is looked at before the wait and again after a quiet one, as a signal may come during
// it. When data arrived it is handed over first, and the next call reports the interruption.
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
        // Silence ends the collection, even when nothing came at all. Running into max_ms gives ok
        // as well: a source that never pauses, such as a GPS stream, must not hold the caller, who
        // judges what is in in_.
        if (g == Got::quiet && in_.size() == before)
            return Status::ok;
        wait = timing_.quiet_ms;
        if (now_ms() - start > max_ms)
            return Status::ok;
    }
}

// Reads until what was received holds `text` (*at: where it starts); a
// silence of silence_ms before that means the link is gone.
Status LoggerConsole::wait_text(const std::string& text, int silence_ms, size_t* at)
{
    size_t from = 0;
    for (;;) {
        const size_t found = in_.find(text, from);
        if (found != std::string::npos) {
            *at = found;
            return Status::ok;
        }
        // Only a match split between two reads can still begin in the old bytes, so the search
        // resumes text.size() - 1 bytes before the end: for a text of 5 and 100 bytes received, at
        // 96.
        from = in_.size() >= text.size() ? in_.size() - text.size() + 1 : 0;
        // silence_ms limits each pause, not the whole wait; a logger that keeps sending other text
        // keeps the wait alive.
        Got g = receive(silence_ms);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g == Got::hang_up)
            return fail(Status::link_lost, "the link went down");
        if (g == Got::quiet)
            return fail(Status::link_lost, "the logger stopped answering (waiting for \"" + excerpt(text, 30) +
                                               "\", got \"" + excerpt(in_) + "\")");
    }
}

// For prompts: the logger waits for input only when the text is the last thing it sent, so an
// occurrence further back is not enough.
Status LoggerConsole::wait_tail(const std::string& tail, int silence_ms)
{
    while (!ends_with(in_, tail)) {
        size_t at = 0;
        Status s = wait_text(tail, silence_ms, &at);
        if (s != Status::ok)
            return s;
        if (ends_with(in_, tail))
            break;
        // The text was found but more follows it, so further bytes are needed before it can be the
        // tail. wait_text would return at once without reading any.
        Got g = receive(silence_ms);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g != Got::data)
            return fail(Status::link_lost, "the link went down");
    }
    return Status::ok;
}

// The file manager's menu: its title, then whatever its options are, then
// silence, when the logger waits for a key.
Status LoggerConsole::wait_menu()
{
    size_t at = 0;
    Status s = wait_text(kTitle, timing_.lost_ms, &at);
    if (s == Status::ok)
        s = collect(timing_.quiet_ms, kConnectMaxMs);
    // The menu is used up here, so the next command does not mistake it for its own answer.
    if (s == Status::ok)
        in_.clear();
    return s;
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
        // Emptied for each character, so that the echo must be the single byte received; anything
        // beside it means that the logger is not in a name entry.
        in_.clear();
        Status s = send(std::string(1, c));
        if (s == Status::ok)
            s = wait_tail(std::string(1, c), timing_.lost_ms);
        if (s != Status::ok)
            return s;
        if (in_.size() != 1)
            return fail(Status::protocol, "unexpected answer while typing the name: \"" + excerpt(in_) + "\"");
    }
    // The answer to the return is not awaited here. in_ is empty at this point, so the caller
    // finds that answer from its first byte on.
    in_.clear();
    return send("\r");
}

// Leaves the settings menu, which waits for a key, with "9": the logger
// saves its settings and prints the file manager menu.
Status LoggerConsole::leave_settings()
{
    in_.clear();
    // The saving message is awaited before the menu, as proof that the key was taken as leaving
    // the settings.
    Status s = send("9");
    if (s == Status::ok)
        s = wait_tail(kSaving, timing_.lost_ms);
    if (s == Status::ok)
        s = wait_menu();
    return s;
}

// Types a space (every menu answers it by printing itself again) and
// takes the answer, once the logger falls quiet.
Status LoggerConsole::answer_to_space(std::string* reply)
{
    // Older bytes go first, so that reply holds the answer to this space alone. A text entry
    // merely echoes it, which gives a reply of " ", and connect relies on that.
    in_.clear();
    Status s = send(" ");
    if (s == Status::ok)
        s = collect(timing_.first_answer_ms, kConnectMaxMs);
    *reply = in_;
    return s;
}

namespace {

// The file manager's menu, printed last and waiting for a key: its title,
// and after it no prompt of a text entry.
bool at_file_manager(const std::string& text)
{
    // The last title counts, since earlier menus may still be in the text. A prompt or the
    // settings title after it shows that the logger has moved on from that menu.
    const size_t at = text.rfind(kTitle);
    if (at == std::string::npos)
        return false;
    const std::string after = text.substr(at);
    return after.find(kReadPrompt) == std::string::npos && after.find(kDeletePrompt) == std::string::npos &&
           after.find(kToolPrompt) == std::string::npos && after.find(kSettingsTitle) == std::string::npos;
}

}  // namespace

// Finds out where the logger stands and leads it to the file manager's menu. The cases are tried
// in order: already there, a menu below the settings, the settings menu, GPS pass-through, a text
// entry. The bytes seen decide each step, so keys with an effect are sent just in states that were
// recognised.
Status LoggerConsole::connect()
{
    message_.clear();
    // What the logger prints by itself when the link comes up, or nothing
    // when it waits at a menu already; then a space, again and again while
    // nothing answers (a logger that is starting up hears no keys) until
    // first_menu_ms have passed.
    const int64_t give_up = now_ms() + timing_.first_menu_ms;
    // The first look takes at most kFirstLookMs of the time: with first_menu_ms at 10000 it waits
    // 2000 ms for a first byte, leaving about 8000 ms for repeated spaces.
    Status s = collect(std::min(timing_.first_menu_ms, kFirstLookMs), timing_.first_menu_ms + kConnectMaxMs);
    if (s != Status::ok)
        return s;
    if (at_file_manager(in_)) {
        in_.clear();
        return Status::ok;
    }
    // Kept apart from the replies: it tells a silent port from one that spoke, and serves the GPS
    // test and the final message.
    const std::string before = in_;
    std::string reply;
    // At least one space is sent, even when the time is used up. Repeating stops as soon as
    // anything has been received, since another space could not tell more.
    do {
        s = answer_to_space(&reply);
        if (s != Status::ok)
            return s;
    } while (before.empty() && reply.empty() && now_ms() < give_up);
    if (at_file_manager(reply)) {
        in_.clear();
        return Status::ok;
    }
    // This menu lies below the settings menu, so its 9 leads there. Its text becomes the new
    // reply, and the next test leaves the settings with a second 9.
    if (ends_with(reply, kLogWhatTail)) {
        in_.clear();
        s = send("9");
        if (s == Status::ok)
            s = wait_tail(kSettingsTail, timing_.lost_ms);
        if (s != Status::ok)
            return s;
        reply = in_;
    }
    // Both are required: the title shows which menu it is, and the tail that it was printed in
    // full and now waits for a key.
    if (reply.find(kSettingsTitle) != std::string::npos && ends_with(reply, kSettingsTail)) {
        message_ = "the logger was in its settings menu: left it with 9, which saves the settings it holds";
        return leave_settings();
    }
    // "$GP" begins the sentences of a GPS receiver. Both texts are joined because a sentence may
    // have been split between them.
    if ((before + reply).find("$GP") != std::string::npos) {
        in_.clear();
        s = send(std::string(1, kStopPassThrough));
        if (s == Status::ok)
            s = collect(timing_.first_answer_ms, kConnectMaxMs);
        if (s != Status::ok)
            return s;
        if (at_file_manager(in_)) {
            message_ = "the logger was passing the GPS receiver through: stopped it with control-S";
            in_.clear();
            return Status::ok;
        }
        // The tests below should judge the newest answer, not the stream from before control-S.
        reply = in_;
    }
    // No more is typed here: the entry belongs to whoever began it, and further keys could
    // complete it with a wrong value.
    if (reply == " ")
        return fail(Status::busy, "the logger is waiting for typed text (a file name, a time or a holdoff): "
                                  "finish it in a terminal, then try again");
    if (before.empty() && reply.empty())
        return fail(Status::no_answer, "nothing answers");
    return fail(Status::not_logger,
                "something answers, but not a Wayfarix logger: \"" + excerpt(before + reply) + "\"");
}

Status LoggerConsole::list(std::vector<CardEntry>* entries)
{
    message_.clear();
    entries->clear();
    in_.clear();
    Status s = send(std::string(1, tool_list_key));
    size_t begin = 0, end = 0;
    if (s == Status::ok)
        s = wait_text(kListBegin, timing_.lost_ms, &begin);
    if (s == Status::ok)
        s = wait_text(kListEnd, timing_.lost_ms, &end);
    if (s != Status::ok) {
        // The menu's title in place of a complete listing shows that the logger took the key as
        // unknown and printed its menu again, which is told apart from a lost link.
        if (in_.find(kTitle) != std::string::npos)
            return fail(Status::not_logger, "this logger's file manager has no listing for tools: its firmware is "
                                            "older than this tool");
        return s;
    }
    // Both positions are still valid, as in_ has only grown since they were found.
    const std::string body = in_.substr(begin + kListBegin.size(), end - begin - kListBegin.size());
    // Bytes after the end mark stay: they may already be the start of the menu that wait_menu
    // looks for.
    in_.erase(0, end + kListEnd.size());
    size_t from = 0;
    for (size_t at; (at = body.find("\r\n", from)) != std::string::npos; from = at + 2) {
        CardEntry e;
        // One unreadable line refuses the whole listing; entries then holds the lines before it
        // and must not be taken as complete.
        if (!parse_entry(body.substr(from, at - from), &e))
            return fail(Status::protocol,
                        "unexpected line in the listing: \"" + excerpt(body.substr(from, at - from)) + "\"");
        entries->push_back(e);
    }
    return wait_menu();
}

// The exchange is key, prompt, name, size line, file bytes, end text, menu. On any status but ok
// the sink may already have received part of the file, so the caller has to discard what it
// stored.
Status LoggerConsole::read_file(const CardEntry& file, const Sink& sink, const Progress& progress, uint64_t* size)
{
    message_.clear();
    *size = 0;
    if (file.short_name.empty() || file.short_name.size() > kNameEntryMax)
        return fail(Status::cannot_open, "the logger's name entry takes 1 to 50 characters");
    in_.clear();
    Status s = send(std::string(1, tool_read_key));
    if (s == Status::ok)
        s = wait_tail(kToolPrompt, timing_.lost_ms);
    // The short name is typed, not the long one that a user sees.
    if (s == Status::ok)
        s = type_name(file.short_name);
    // "\r\nsize N\r\n" or the answer for a name that opens nothing.
    constexpr size_t kSizeDigitsMax = 20;
    size_t line_end = std::string::npos;
    // The answer can arrive in pieces. Each pass tests whether in_ is complete, can still become
    // one of the two answers, or is neither, and reads more just in the second case.
    while (s == Status::ok) {
        if (starts_with(in_, kNoFile)) {
            in_.erase(0, kNoFile.size());
            s = wait_menu();
            return s == Status::ok ? fail(Status::cannot_open, "the logger could not open it") : s;
        }
        // The line end is searched for behind the label, because the answer itself opens with a
        // line break.
        if (starts_with(in_, kSize) && (line_end = in_.find("\r\n", kSize.size())) != std::string::npos)
            break;
        if (!starts_with(kNoFile, in_) && !(starts_with(in_, kSize) || starts_with(kSize, in_)))
            return fail(Status::protocol, "unexpected answer to the name: \"" + excerpt(in_) + "\"");
        // The largest 64-bit number has 20 digits, so a longer line without an end is not a size.
        if (in_.size() > kSize.size() + kSizeDigitsMax)
            return fail(Status::protocol, "unexpected size line: \"" + excerpt(in_) + "\"");
        Got g = receive(timing_.lost_ms);
        if (g == Got::interrupted)
            s = fail(Status::interrupted, "interrupted");
        else if (g != Got::data)
            s = fail(Status::link_lost, "the logger stopped answering after the name");
    }
    if (s != Status::ok)
        return s;
    const std::string digits = in_.substr(kSize.size(), line_end - kSize.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return fail(Status::protocol, "unexpected size \"" + excerpt(digits) + "\"");
    *size = std::strtoull(digits.c_str(), nullptr, 10);
    // What is left are the first bytes of the file, which may have come in the same read as the
    // size line.
    in_.erase(0, line_end + 2);

    uint64_t given = 0;
    // The count decides where the file ends, not a marker, as its contents may be any bytes, even
    // the logger's own menu texts.
    while (given < *size) {
        if (in_.empty()) {
            Got g = receive(timing_.lost_ms);
            if (g == Got::interrupted)
                return fail(Status::interrupted, "interrupted");
            if (g == Got::hang_up)
                return fail(Status::link_lost, "the link went down");
            if (g == Got::quiet)
                return fail(Status::link_lost, "the logger stopped sending");
            continue;
        }
        // The last read may reach beyond the file: with 10 bytes still due and 25 in in_, 10 go to
        // the sink and 15 stay for the end text.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in_.size(), *size - given));
        if (!sink(in_.data(), n))
            return fail(Status::interrupted, "cannot store the file");
        in_.erase(0, n);
        given += n;
        if (progress)
            progress(given);
    }
    // The end says whether the card gave every byte.
    while (in_.size() < kReadOk.size() && in_.size() < kReadFailed.size()) {
        Got g = receive(timing_.lost_ms);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g != Got::data)
            return fail(Status::link_lost, "the link went down at the end of the file");
    }
    // All announced bytes have gone to the sink by now, so this status is the caller's sign that
    // the stored copy is not good. The menu is still awaited, which leaves the logger ready for
    // the next command.
    if (starts_with(in_, kReadFailed)) {
        in_.erase(0, kReadFailed.size());
        s = wait_menu();
        return s == Status::ok ? fail(Status::read_error, "the logger could not read the whole file from its card") : s;
    }
    if (!starts_with(in_, kReadOk))
        return fail(Status::protocol, "unexpected end of the file: \"" + excerpt(in_) + "\"");
    in_.erase(0, kReadOk.size());
    return wait_menu();
}

// The return value tells whether the exchange worked, *deleted whether the file is gone: a logger
// that answers with kFailed gives ok and false.
Status LoggerConsole::delete_file(const CardEntry& file, bool* deleted)
{
    message_.clear();
    *deleted = false;
    if (file.short_name.empty() || file.short_name.size() > kNameEntryMax)
        return fail(Status::cannot_open, "the logger's name entry takes 1 to 50 characters");
    in_.clear();
    Status s = send("3");
    if (s == Status::ok)
        s = wait_tail(kDeletePrompt, timing_.lost_ms);
    if (s == Status::ok)
        s = type_name(file.short_name);
    size_t at = 0;
    if (s == Status::ok)
        s = wait_text(kTitle, timing_.lost_ms, &at);
    if (s != Status::ok)
        return s;
    // Everything before the title is the answer. It is compared whole, so an unexpected extra byte
    // is a protocol error rather than a guess about the file.
    const std::string answer = in_.substr(0, at);
    if (answer == kDone) {
        *deleted = true;
    } else if (answer != kFailed) {
        return fail(Status::protocol, "unexpected answer to the deletion: \"" + excerpt(in_) + "\"");
    }
    // The title is still in in_, so this finds it at once and then takes the rest of the menu.
    return wait_menu();
}

// Ends with the reset text and does not wait for a menu, so connect has to come before another
// command.
Status LoggerConsole::reset()
{
    message_.clear();
    in_.clear();
    Status s = send("9");
    if (s == Status::ok)
        s = wait_tail(kReset, timing_.lost_ms);
    return s;
}

}  // namespace fetch
