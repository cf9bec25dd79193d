// The sending side of the update transfer (app/update_transfer.h).
#include "update_sender.h"

#include <cstdio>
#include <cstring>

#include "app/update_transfer.h"
#include "logger_console.h"
#include "updater/image.h"

namespace fetch {
namespace {

// Frames the logger did not take in a row before the transfer stops.
constexpr int kMaxAgain = 8;

// Copies sizeof h bytes without checking, so the image must be at least that long. The copy also
// avoids reading the struct through a pointer that may not be aligned for it.
app_header header_of(const std::string& image)
{
    app_header h{};
    std::memcpy(&h, image.data(), sizeof h);
    return h;
}

// Lowest byte first, and bits above the requested bytes are dropped: 0x1234 in 2 bytes goes out as
// 34 12.
void put_le(std::string* out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>(v >> (8 * i)));
}

// The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise be
// sign-extended and overwrite the higher bytes. The caller makes sure that four bytes exist from
// at.
uint32_t le_at(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

}  // namespace

std::string update_refusal(const std::string& image)
{
    if (image.size() < app_header_size)
        return "shorter than an image's header";
    const app_header h = header_of(image);
    switch (app_header_check(h, static_cast<uint32_t>(image.size()))) {
        case app_check::not_an_image:
            return "not a Wayfarix firmware image";
        case app_check::wrong_chip:
            return "an image for another chip or flash layout";
        case app_check::bad_length:
        case app_check::bad_crc:
            break;
        case app_check::good:
            // The lengths must agree before the image check below, which is handed h.length as the
            // size of the buffer and would otherwise run past the end of a short file.
            if (h.length != image.size())
                break;
            if (app_image_check(reinterpret_cast<const uint8_t*>(image.data()), h.length) != app_check::good)
                return "bad CRC: the file is damaged";
            return "";
    }
    return "its header says " + std::to_string(h.length) + " bytes, the file has " + std::to_string(image.size());
}

std::string update_version(const std::string& image)
{
    const app_header h = header_of(image);
    char v[32];
    // The version is packed as 8, 8 and 16 bits: 0x01020003 prints as 1.2.3.
    std::snprintf(v, sizeof v, "%u.%u.%u", h.version >> 24, (h.version >> 16) & 0xFF, h.version & 0xFFFF);
    return v;
}

// One frame and the logger's answer to it.
Status LoggerConsole::update_frame(char type, uint32_t offset, const std::string& payload, char* code, uint32_t* next)
{
    // On the wire a frame is the start byte, type, 4-byte offset, 2-byte payload length, payload
    // and 2-byte CRC. The CRC runs from the type to the end of the payload and leaves out the
    // start byte.
    std::string f;
    f.push_back(static_cast<char>(update_frame_start));
    std::string body(1, type);
    put_le(&body, offset, 4);
    put_le(&body, static_cast<uint32_t>(payload.size()), 2);
    body += payload;
    uint16_t crc = 0;
    for (char c : body)
        crc = update_crc16(crc, static_cast<uint8_t>(c));
    f += body;
    put_le(&f, crc, 2);
    // Bytes left from before would be counted as part of this frame's answer, so they go before
    // the frame is sent.
    in_.clear();
    Status s = send(f);
    while (s == Status::ok && in_.size() < update_answer_size) {
        const Got g = receive(timing_.lost_ms);
        if (g == Got::interrupted)
            return fail(Status::interrupted, "interrupted");
        if (g != Got::data)
            return fail(Status::link_lost, g == Got::hang_up ? "the link went down" : "the logger stopped answering");
    }
    if (s != Status::ok)
        return s;
    // The answer holds the start byte, a code, and from index 2 the 4-byte offset the logger wants
    // next.
    if (static_cast<uint8_t>(in_[0]) != update_frame_start)
        return fail(Status::protocol, "unexpected answer to an update frame: \"" + excerpt(in_) + "\"");
    *code = in_[1];
    *next = le_at(in_, 2);
    return Status::ok;
}

// A stop frame, not waited for: a transfer the user interrupts leaves the
// logger at its menu at once instead of after its wait for the next frame.
std::string stop_frame()
{
    std::string body(1, static_cast<char>(update_frame_quit));
    // Six zero bytes stand for offset 0 and payload length 0, matching the layout update_frame
    // builds.
    body.append(6, '\0');
    uint16_t crc = 0;
    for (char c : body)
        crc = update_crc16(crc, static_cast<uint8_t>(c));
    std::string f(1, static_cast<char>(update_frame_start));
    f += body;
    f.push_back(static_cast<char>(crc & 0xFF));
    f.push_back(static_cast<char>(crc >> 8));
    return f;
}

Status LoggerConsole::send_update(const std::string& image, const Progress& progress)
{
    const Status s = update_transfer(image, progress);
    // Only an interruption sends the stop frame. The result of that write is ignored, so the
    // caller still sees interrupted.
    if (s == Status::interrupted)
        port_.write_all(stop_frame());
    return s;
}

Status LoggerConsole::update_transfer(const std::string& image, const Progress& progress)
{
    message_.clear();
    in_.clear();
    Status s = send(std::string(1, update_key));
    if (s == Status::ok)
        s = wait_tail(update_hello_text(), timing_.first_answer_ms);
    if (s != Status::ok)
        return s;
    char code = 0;
    uint32_t at = 0;
    s = update_frame(update_frame_header, 0, image.substr(0, app_header_size), &code, &at);
    if (s != Status::ok)
        return s;
    if (code == update_answer_refused)
        return fail(Status::refused, "the logger refused the image's header");
    // The logger chooses where the data starts: at comes from its answer, and is checked because
    // substr throws for a position beyond the end of the image.
    if (code != update_answer_taken || at > image.size())
        return fail(Status::protocol, "unexpected answer to the image's header");
    progress(at);
    int again = 0;
    while (at < image.size()) {
        uint32_t next = 0;
        // substr shortens the last block to what is left of the image.
        s = update_frame(update_frame_data, at, image.substr(at, update_block_size), &code, &next);
        if (s != Status::ok)
            return s;
        if (code == update_answer_taken) {
            // The count covers refusals in a row only. Eight "again" answers are tolerated and the
            // ninth ends the transfer; after each tolerated one, sending goes on from the offset
            // the logger names.
            again = 0;
        } else if (code != update_answer_again || ++again > kMaxAgain) {
            return fail(Status::protocol, "the logger did not take the block at " + std::to_string(at));
        }
        // An offset equal to the size ends the loop normally. A larger one would end it too, and
        // the end frame would then carry an offset beyond the image.
        if (next > image.size())
            return fail(Status::protocol, "the logger asked for the block at " + std::to_string(next));
        at = next;
        progress(at);
    }
    // Here at equals the image size, so the end frame tells the logger the full length with an
    // empty payload.
    s = update_frame(update_frame_end, at, "", &code, &at);
    if (s == Status::ok && code != update_answer_complete)
        return fail(Status::protocol, "the logger did not take the complete image");
    return s;
}

}  // namespace fetch
