// The GPS receiver: replays an NMEA capture on its serial output at 4800
// baud while it is powered, and answers the WAAS-enable input sentence.
//
// Timing: after power-on the receiver needs a start-up delay before its
// first byte; from then on it sends back to back, one byte per ten bit
// times. The stream position survives a power cycle: when switched on again
// the receiver continues with the next whole sentence of the capture (a
// sentence cut by the power-off is not resumed half-way).
//
// A command that arrives while the receiver is still starting is kept and
// answered once it runs; its acknowledgement line goes out at the next
// sentence boundary, so it never splits a sentence.
//
// A failing receiver: a silent one powers up and listens but never drives
// its output line; one that never acknowledges WAAS sends its sentences as
// usual and takes the command without a word.
#include <fstream>
#include <sstream>

#include "sim/devices.h"

namespace sim {

namespace {

constexpr const char* kWaasCommand = "$PSRF151,01*0F";
constexpr size_t kMaxCommandLine = 128;  // longer input lines are garbage

// "$BODY*hh\r\n" with the standard NMEA checksum (XOR of the body).
std::string nmea_line(const std::string& body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum ^= static_cast<uint8_t>(c);
    static const char kHex[] = "0123456789ABCDEF";
    std::string line = "$" + body + "*";
    line += kHex[sum >> 4];
    line += kHex[sum & 0x0F];
    line += "\r\n";
    return line;
}

}  // namespace

struct GpsReceiver::Impl {
    std::string stream;
    bool loop = true;
    size_t pos = 0;  // next byte of the stream
    bool stream_done = false;
    Time startup = seconds(1.0);
    Fault fault = Fault::none;

    bool powered = false;
    Time ready_at = kNever;  // earliest start of the next byte on the line
    std::string ack;         // acknowledgement waiting for a sentence boundary
    std::string ack_out;     // acknowledgement being sent
    size_t ack_pos = 0;
    bool at_boundary = true;  // the last byte sent ended a line
    std::string line;         // the command line being received

    std::string received;
    std::string sent;
    uint64_t bytes_sent = 0;
    std::vector<std::pair<Time, bool>> power_log;
    std::vector<Time> fix_log;
    bool fixed = false;      // a valid fix went out since the power-on
    size_t sentence_at = 0;  // where the sentence being sent began in `sent`

    // The sentence that just ended in `sent` is an RMC with status A.
    bool sent_valid_rmc() const
    {
        if (sent.size() < sentence_at + 8 || sent[sentence_at] != '$' || sent.compare(sentence_at + 3, 4, "RMC,") != 0)
            return false;
        const size_t time_end = sent.find(',', sentence_at + 7);
        return time_end != std::string::npos && time_end + 1 < sent.size() && sent[time_end + 1] == 'A';
    }

    bool stream_has_byte() const { return !stream_done && pos < stream.size(); }

    // The byte that goes out next, if any; sets *from_ack.
    bool next(uint8_t* byte, bool* from_ack) const
    {
        if (fault == Fault::silent)
            return false;
        if (ack_pos < ack_out.size()) {
            *byte = static_cast<uint8_t>(ack_out[ack_pos]);
            *from_ack = true;
            return true;
        }
        if (!ack.empty() && at_boundary) {
            *byte = static_cast<uint8_t>(ack[0]);
            *from_ack = true;
            return true;
        }
        if (stream_has_byte()) {
            *byte = static_cast<uint8_t>(stream[pos]);
            *from_ack = false;
            return true;
        }
        if (!ack.empty()) {  // nothing else to send: the line is free
            *byte = static_cast<uint8_t>(ack[0]);
            *from_ack = true;
            return true;
        }
        return false;
    }

    void advance_stream()
    {
        ++pos;
        if (pos >= stream.size()) {
            if (loop) {
                pos = 0;
            } else {
                stream_done = true;
            }
        }
    }

    // Moves the stream position to the start of the next sentence.
    void skip_to_sentence_start()
    {
        if (stream.empty() || stream_done)
            return;
        if (pos == 0 || stream[pos - 1] == '\n')
            return;
        size_t nl = stream.find('\n', pos);
        if (nl == std::string::npos) {
            if (loop) {
                pos = 0;
            } else {
                stream_done = true;
            }
            return;
        }
        pos = nl + 1;
        if (pos >= stream.size()) {
            if (loop) {
                pos = 0;
            } else {
                stream_done = true;
            }
        }
    }

    void command(Time t)
    {
        if (line == kWaasCommand && fault != Fault::no_waas_ack) {
            ack = nmea_line("PSRF151,ACK WAAS ON: NMEA 1.5 1");
            // A receiver with nothing else to send answers as soon as the line is free.
            if (ready_at < t)
                ready_at = t;
        }
    }
};

GpsReceiver::GpsReceiver() : impl_(new Impl) {}
GpsReceiver::~GpsReceiver()
{
    delete impl_;
}

bool GpsReceiver::load(const std::string& path, bool loop, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "cannot open NMEA file " + path;
        return false;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    std::string stream;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (text[start] != '#')
            stream.append(text, start, end - start);
        start = end;
    }
    set_stream(stream, loop);
    return true;
}

void GpsReceiver::set_stream(const std::string& bytes, bool loop)
{
    impl_->stream = bytes;
    impl_->loop = loop;
    impl_->pos = 0;
    impl_->stream_done = bytes.empty();
}

void GpsReceiver::set_startup_delay(Time delay)
{
    impl_->startup = delay;
}

void GpsReceiver::power(Time t, bool on)
{
    Impl& s = *impl_;
    if (on == s.powered)
        return;
    s.powered = on;
    s.power_log.emplace_back(t, on);
    if (on) {
        s.fixed = false;
        s.ready_at = t + s.startup;
        s.skip_to_sentence_start();
        s.at_boundary = true;
    } else {
        // Power loss: whatever was in progress is gone.
        s.ready_at = kNever;
        s.ack.clear();
        s.ack_out.clear();
        s.ack_pos = 0;
        s.line.clear();
    }
}

void GpsReceiver::set_fault(Fault fault)
{
    impl_->fault = fault;
}

bool GpsReceiver::powered() const
{
    return impl_->powered;
}

Time GpsReceiver::next_byte_time() const
{
    const Impl& s = *impl_;
    if (!s.powered)
        return kNever;
    uint8_t byte;
    bool from_ack;
    if (!s.next(&byte, &from_ack))
        return kNever;
    return s.ready_at + byte_time(baud());
}

uint8_t GpsReceiver::take_byte()
{
    Impl& s = *impl_;
    uint8_t byte = 0;
    bool from_ack = false;
    if (!s.powered || !s.next(&byte, &from_ack))
        return 0xFF;  // an idle line reads as all ones
    if (from_ack) {
        if (s.ack_pos >= s.ack_out.size()) {
            s.ack_out = s.ack;
            s.ack.clear();
            s.ack_pos = 0;
        }
        ++s.ack_pos;
        if (s.ack_pos >= s.ack_out.size()) {
            s.ack_out.clear();
            s.ack_pos = 0;
        }
    } else {
        s.advance_stream();
    }
    s.at_boundary = byte == '\n';
    s.ready_at += byte_time(baud());
    if (byte == '$')
        s.sentence_at = s.sent.size();
    s.sent.push_back(static_cast<char>(byte));
    if (byte == '\n' && !s.fixed && !from_ack && s.sent_valid_rmc()) {
        s.fixed = true;
        s.fix_log.push_back(s.ready_at);  // the end of this byte on the line
    }
    ++s.bytes_sent;
    return byte;
}

void GpsReceiver::receive(Time t, uint8_t byte, uint32_t rate)
{
    Impl& s = *impl_;
    // Off, the receiver is deaf; at another rate it sees only framing errors.
    if (!s.powered || !rate_matches(rate, baud()))
        return;
    s.received.push_back(static_cast<char>(byte));
    if (byte == '\n' || byte == '\r') {
        if (!s.line.empty())
            s.command(t);
        s.line.clear();
        return;
    }
    if (byte == '$')
        s.line.clear();
    if (s.line.size() < kMaxCommandLine)
        s.line.push_back(static_cast<char>(byte));
}

uint64_t GpsReceiver::bytes_sent() const
{
    return impl_->bytes_sent;
}
const std::string& GpsReceiver::received() const
{
    return impl_->received;
}
const std::string& GpsReceiver::sent() const
{
    return impl_->sent;
}
const std::vector<std::pair<Time, bool>>& GpsReceiver::power_log() const
{
    return impl_->power_log;
}
const std::vector<Time>& GpsReceiver::fix_log() const
{
    return impl_->fix_log;
}

}  // namespace sim
