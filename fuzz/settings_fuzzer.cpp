// The settings loader on arbitrary GLOGCON.TXT contents.
//
// Input: the file's bytes (any length up to 2000; the loader reads the
// first 500). The file is put on a freshly formatted card image, the board
// mounts it as start-up does and runs Log_init with the settings at a
// valid start point. Checks: every setting is in its range afterwards
// (mode 0 to 2, hours 0 to 24 with 24 only as 24:00:00, holdoff 1 to 99,
// WAAS and Bluetooth 0 or 1, no sentence bit beyond GLL..RMC); the values
// equal those of a reader written here on its own from the file's rules;
// loading leaves the card unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/settings.h"
#include "board/board.h"
#include "board/host/run_control.h"
#include "fuzz/fat_check.h"
#include "sim/world.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

struct Values {
    int mode, log_what, hour, minute, second, holdoff, waas, bt;
    bool operator==(const Values& o) const
    {
        return mode == o.mode && log_what == o.log_what && hour == o.hour && minute == o.minute && second == o.second &&
               holdoff == o.holdoff && waas == o.waas && bt == o.bt;
    }
};

std::string show(const Values& v)
{
    char s[160];
    std::snprintf(s, sizeof s, "mode %d log_what 0x%02x %d:%d:%d holdoff %d WAAS %d BT %d", v.mode, v.log_what, v.hour,
                  v.minute, v.second, v.holdoff, v.waas, v.bt);
    return s;
}

// Settings in force before loading: valid, and unlike the defaults.
constexpr Values start{2, 0x01, 7, 8, 9, 42, 1, 0};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "settings_fuzzer: %s\n", what.c_str());
    std::abort();
}

// The reader written from the file's rules: each value at a fixed distance
// before the line feed, measured from the CR (or where it would stand).
Values reference(const std::string& file)
{
    char text[501] = {};
    std::memcpy(text, file.data(), file.size() < 500 ? file.size() : 500);
    auto at = [&](int i) { return i < 0 ? 0 : static_cast<unsigned char>(text[i]); };
    Values v = start;
    int line = 0;
    for (int p = 0; p < 500; ++p) {
        if (text[p] != '\n')
            continue;
        ++line;
        const int e = (p > 0 && text[p - 1] == '\r') ? p - 1 : p;
        switch (line) {
            case 1:
                v.mode = static_cast<uint8_t>(at(e - 1) - '0');
                if (v.mode > 2)
                    v.mode = 0;
                break;
            case 2: {
                int bits = 0;
                for (int q = e; q >= 0 && at(q) != ' ';) {
                    const int last = at(q - 1), before = at(q - 2);
                    if (last == 'C')
                        bits |= 0x20;
                    else if (last == 'A' && before == 'G')
                        bits |= 0x10;
                    else if (last == 'A' && before == 'S')
                        bits |= 0x08;
                    else if (last == 'V')
                        bits |= 0x04;
                    else if (last == 'G')
                        bits |= 0x02;
                    else if (last == 'L')
                        bits |= 0x01;
                    --q;
                    while (q > 0 && at(q) != ';' && at(q) != ' ')
                        --q;
                    if (q <= 0)
                        break;
                }
                v.log_what = bits;
                break;
            }
            case 3:
                v.second = static_cast<uint8_t>(10 * (at(e - 2) - '0') + (at(e - 1) - '0'));
                v.minute = static_cast<uint8_t>(10 * (at(e - 5) - '0') + (at(e - 4) - '0'));
                v.hour = static_cast<uint8_t>(at(e - 7) - '0');
                if (at(e - 8) >= '1' && at(e - 8) <= '9')
                    v.hour = static_cast<uint8_t>(10 * (at(e - 8) - '0') + (at(e - 7) - '0'));
                if (v.hour > 23) {
                    v.hour = 24;
                    v.minute = 0;
                    v.second = 0;
                }
                break;
            case 4:
                v.holdoff = at(e - 1) - '0';
                if (at(e - 2) >= '0' && at(e - 2) <= '9')
                    v.holdoff = 10 * (at(e - 2) - '0') + (at(e - 1) - '0');
                if (v.holdoff > 99 || v.holdoff <= 0)
                    v.holdoff = 5;
                break;
            case 5:
                if (at(e - 1) == '0' || at(e - 1) == '1')
                    v.waas = at(e - 1) - '0';
                break;
            case 6:
                if (at(e - 1) == '0' || at(e - 1) == '1')
                    v.bt = at(e - 1) - '0';
                break;
            default:
                break;
        }
    }
    return v;
}

std::vector<uint8_t> blank_card;
std::string image_path;
Values after;

std::vector<uint8_t> read_image()
{
    return fuzzcheck::load_image(image_path);
}

void load_once()
{
    Initialize();
    if (sd_raw_init() == 0 || openroot() != 0)
        fail("the card does not mount");
    mode = static_cast<uint8_t>(start.mode);
    log_what = static_cast<uint8_t>(start.log_what);
    hour_delay = static_cast<uint8_t>(start.hour);
    min_delay = static_cast<uint8_t>(start.minute);
    sec_delay = static_cast<uint8_t>(start.second);
    holdoff = start.holdoff;
    WAAS = static_cast<uint8_t>(start.waas);
    BT_active = static_cast<uint8_t>(start.bt);
    Log_init();
    after = {mode, log_what, hour_delay, min_delay, sec_delay, static_cast<int>(holdoff), WAAS, BT_active};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::save_firmware_state_once();
    const char* dir = std::getenv("TMPDIR");
    image_path =
        std::string(dir != nullptr ? dir : "/tmp") + "/wayfarix-settings-fuzz-" + std::to_string(getpid()) + ".img";
    if (!fuzzcheck::make_card(image_path, &blank_card))
        fail("cannot make the card image (mkfs.fat)");
    std::atexit([] { std::remove(image_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2000)
        return 0;
    const std::string file(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> card = blank_card;
    if (!fuzzcheck::place_file(&card, "GLOGCON.TXT", file))
        fail("cannot place the file");
    if (!fuzzcheck::save_image(image_path, card))
        fail("cannot write the card image");

    // The storage handles the last run left go back to the heap; then the
    // firmware's variables start from their start values.
    fat16_close_file(fd);
    fat16_close_dir(dd);
    fat16_close(fs);
    partition_close(partition);
    host::restore_firmware_state(false);
    sim::reset_world();
    std::string error;
    if (!sim::world().card.open_image(image_path, &error))
        fail("card: " + error);
    after = Values{-1, -1, -1, -1, -1, -1, -1, -1};
    const sim::RunResult r = sim::run_call(load_once, sim::seconds(30));
    sim::world().card.close_image();
    if (r.end != sim::RunEnd::returned)
        fail("Log_init did not return: " + r.fault);

    const Values& v = after;
    if (v.mode < 0 || v.mode > 2 || (v.log_what & ~0x3F) != 0 || v.hour < 0 || v.hour > 24 ||
        (v.hour == 24 && (v.minute != 0 || v.second != 0)) || v.holdoff < 1 || v.holdoff > 99 ||
        (v.waas != 0 && v.waas != 1) || (v.bt != 0 && v.bt != 1))
        fail("a setting out of range: " + show(v));
    const Values want = reference(file);
    if (!(v == want))
        fail("loaded " + show(v) + ", the file says " + show(want));
    if (read_image() != card)
        fail("loading changed the card");
    return 0;
}
