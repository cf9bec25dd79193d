// Sentence capture on arbitrary receiver bytes, on the simulated board.
//
// Input: the sentence selection byte, a byte with the holdoff (1 to 4) and
// the clock flag, then the bytes the receiver sends, once. The run is
// bounded by the stream's own length on the line plus two seconds: the
// capture either returns within it or is still waiting, with the receiver
// silent, for bytes that never come; the firmware is never left in a loop
// that the stream's end does not stop. When the capture returns, the record holds whole sentences only,
// each as the receiver sent it, within its 500 bytes, zeros behind it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/capture.h"
#include "app/settings.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "board/host/run_control.h"
#include "sim/world.h"

namespace {

constexpr size_t max_stream = 4096;
// 8N1 at 4800 baud.
constexpr double seconds_per_byte = 10.0 / 4800.0;

uint8_t select_bits;
int32_t holdoff_wanted;
uint8_t time_flag;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "capture_fuzzer: %s\n", what.c_str());
    std::abort();
}

void capture_once()
{
    Initialize();
    setup_uart0(4800, 0);
    log_what = select_bits;
    holdoff = holdoff_wanted;
    set_WAAS = 0;
    GPS_on();
    get_GPS(time_flag);
}

void check_record(const std::string& stream)
{
    if (stringSize < 0 || stringSize > record_size)
        fail("record length " + std::to_string(stringSize));
    for (int i = stringSize; i < record_size; ++i)
        if (GPS_short[i] != 0)
            fail("a byte behind the record at " + std::to_string(i));
    const std::string record(GPS_short, static_cast<size_t>(stringSize));
    size_t at = 0;
    bool first = true;
    while (at < record.size()) {
        // A sentence is its "$", the characters read with it before any
        // test (seven for an RMC candidate, five for the others), and all
        // up to the next line feed; a line feed among the first ones does
        // not end it.
        const bool rmc = first && (select_bits & 0x20) != 0;
        const size_t end = record.find('\n', at + (rmc ? 8 : 6));
        if (record[at] != '$' || end == std::string::npos)
            fail("the record holds a part of a sentence at " + std::to_string(at));
        const std::string sentence = record.substr(at, end + 1 - at);
        if (stream.find(sentence) == std::string::npos)
            fail("a sentence the receiver never sent: " + sentence);
        if (first && (select_bits & 0x20) != 0 && (sentence.size() < 4 || sentence[1] != 'G' || sentence[3] != 'R'))
            fail("the record does not start with the RMC sentence");
        first = false;
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::save_firmware_state_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size - 2 > max_stream)
        return 0;
    select_bits = data[0];
    holdoff_wanted = 1 + (data[1] & 0x03);
    time_flag = (data[1] & 0x80) != 0 ? 1 : 0;
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    host::restore_firmware_state(false);
    sim::reset_world();
    sim::world().gps.set_stream(stream, false);
    const double limit = 1.0 + seconds_per_byte * static_cast<double>(stream.size()) + 1.0;
    const sim::RunResult r = sim::run_call(capture_once, sim::seconds(limit));
    if (r.end == sim::RunEnd::fault)
        fail("fault: " + r.fault);
    if (r.end == sim::RunEnd::returned)
        check_record(stream);
    else if (sim::world().gps.bytes_sent() != stream.size())
        fail("the run was stopped while the receiver was still sending");
    return 0;
}
