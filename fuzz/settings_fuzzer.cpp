// The settings loader on arbitrary GLOGCON.TXT contents.
//
// Input: the file's bytes (any length up to 2000; the loader reads the
// first 500). The file is put on a freshly formatted card image, the board
// mounts it as start-up does and runs Log_init with the settings at a
// valid start point. Checks: every setting is in its range afterwards
// (mode 0 to 2, hours 0 to 24 with 24 only as 24:00:00, minutes and
// seconds two digits, holdoff 1 to 99, WAAS and Bluetooth 0 or 1, no
// sentence bit beyond GLL..RMC); the values equal those of a reader written
// here on its own from the file's rules; loading leaves the card unchanged;
// the file the logger then writes from those values reads back as them.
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

// The reader written here from the file's rules, on strings: lines end at
// CR or LF, "key = value" with keys in any case and blanks trimmed, "#"
// lines and unknown keys passed over; out-of-range values fall back as the
// logger's reader lets them.
std::string trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string lowered(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return s;
}

// The decimal value of a text of digits (held at 1000000), or -1.
long number(const std::string& s)
{
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const size_t nonzero = s.find_first_not_of('0');
    const std::string digits = nonzero == std::string::npos ? "0" : s.substr(nonzero);
    return digits.size() > 6 ? 1000000 : std::stol(digits);
}

std::vector<std::string> split(const std::string& s, const char* separators)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find_first_of(separators, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return parts;
        from = at + 1;
    }
}

void apply(Values& v, const std::string& key, const std::string& value)
{
    const long n = number(value);
    if (key == "mode") {
        v.mode = n >= 0 && n <= 2 ? static_cast<int>(n) : 0;
    } else if (key == "log what") {
        const char* names[] = {"rmc", "gga", "gsa", "gsv", "vtg", "gll"};
        v.log_what = 0;
        for (const std::string& name : split(lowered(value), ";, \t")) {
            for (int i = 0; i < 6; ++i) {
                if (name == names[i])
                    v.log_what |= 0x20 >> i;
            }
        }
    } else if (key == "time between logs") {
        const std::vector<std::string> parts = split(value, ":");
        if (parts.size() != 3)
            return;
        long t[3];
        for (int i = 0; i < 3; ++i) {
            if (parts[i].size() > 2 || (t[i] = number(parts[i])) < 0)
                return;
        }
        if (t[0] > 23)
            t[0] = 24, t[1] = 0, t[2] = 0;
        v.hour = static_cast<int>(t[0]);
        v.minute = static_cast<int>(t[1]);
        v.second = static_cast<int>(t[2]);
    } else if (key == "holdoff") {
        v.holdoff = n >= 1 && n <= 99 ? static_cast<int>(n) : 5;
    } else if (key == "waas") {
        if (n == 0 || n == 1)
            v.waas = static_cast<int>(n);
    } else if (key == "bluetooth active") {
        if (n == 0 || n == 1)
            v.bt = static_cast<int>(n);
    }
}

Values reference(const std::string& file)
{
    std::string text = file.substr(0, 500);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    Values v = start;
    for (const std::string& raw : split(text, "\r\n")) {
        const std::string line = trimmed(raw);
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        apply(v, lowered(trimmed(line.substr(0, equals))), trimmed(line.substr(equals + 1)));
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
        (v.hour == 24 && (v.minute != 0 || v.second != 0)) || v.minute > 99 || v.second > 99 || v.holdoff < 1 ||
        v.holdoff > 99 || (v.waas != 0 && v.waas != 1) || (v.bt != 0 && v.bt != 1))
        fail("a setting out of range: " + show(v));
    const Values want = reference(file);
    if (!(v == want))
        fail("loaded " + show(v) + ", the file says " + show(want));
    if (read_image() != card)
        fail("loading changed the card");

    // What the logger would write from these settings reads back as them,
    // from any settings in force before.
    char written[200];
    const int n = build_config(written);
    mode = log_what = hour_delay = min_delay = sec_delay = WAAS = BT_active = 0x55;
    holdoff = -7;
    parse_config(written, n);
    const Values again{mode, log_what, hour_delay, min_delay, sec_delay, static_cast<int>(holdoff), WAAS, BT_active};
    if (!(again == v))
        fail("the written file " + std::string(written, static_cast<size_t>(n)) + " reads back as " + show(again));
    return 0;
}
