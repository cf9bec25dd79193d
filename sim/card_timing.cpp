// Card timing profiles: parsing, drawing each block's time, and the
// durations a run saw.
#include "sim/card_timing.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

constexpr Time ms(uint64_t n)
{
    return n * kPicosPerMilli;
}

// It has no read stalls and no seed, so a named profile leaves those two at CardTiming's defaults:
// an empty list and seed 1.
struct Profile {
    const char* name;
    Time write_ps;
    std::vector<CardTiming::Stall> write_stalls;
    Time read_ps;
};

const std::vector<Profile>& profiles()
{
    static const std::vector<Profile> table = {
        {"instant", 0, {}, 0},
        {"typical", ms(2), {{50, ms(100)}, {500, ms(250)}}, ms(1)},
        {"slow", ms(25), {{20, ms(250)}}, ms(5)},
        {"sd-limit", ms(250), {}, ms(100)},
        {"sdxc-limit", ms(500), {}, ms(100)},
    };
    return table;
}

// Accepts 1 to 18 decimal digits, with no sign or space. The largest, 18 nines, fits in 64 bits,
// so stoull cannot throw here. On failure *out stays as it was.
bool parse_number(const std::string& text, uint64_t* out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
        return false;
    *out = std::stoull(text);
    return true;
}

// Fills a local CardTiming and copies it to *out after the last line has passed, so a bad line
// leaves *out untouched. A repeated "write", "read" or "seed" replaces the earlier value, while
// stall lines add up.
bool load_timing_file(const std::string& path, CardTiming* out, std::string* why)
{
    std::ifstream in(path);
    if (!in) {
        *why = path + ": cannot be read";
        return false;
    }
    CardTiming t;
    t.name = path;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key, a, b, extra;
        if (!(words >> key))
            continue;
        // Words the line lacks stay empty, which the checks below use to tell the forms apart:
        // "write 2 ms" is refused because b holds "ms".
        words >> a >> b >> extra;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        Time time = 0;
        uint64_t n = 0;
        if ((key == "write" || key == "read") && !a.empty() && b.empty() && parse_time(a, &time)) {
            (key == "write" ? t.write_ps : t.read_ps) = time;
        } else if ((key == "write-stall" || key == "read-stall") && extra.empty() && parse_number(a, &n) && n > 0 &&
                   parse_time(b, &time)) {
            (key == "write-stall" ? t.write_stalls : t.read_stalls).push_back({n, time});
        } else if (key == "seed" && b.empty() && parse_number(a, &n)) {
            t.seed = n;
        } else {
            *why = where +
                   "expected \"write TIME\", \"write-stall N TIME\", \"read TIME\", \"read-stall N TIME\" "
                   "or \"seed N\", not \"" +
                   line + "\"";
            return false;
        }
    }
    *out = t;
    return true;
}

}  // namespace

std::string card_timing_names()
{
    std::string names;
    for (const Profile& p : profiles())
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    return names;
}

bool parse_card_timing(const std::string& text, CardTiming* out, std::string* why)
{
    std::string name = text;
    uint64_t seed = 0;
    bool seeded = false;
    // The last comma splits off the seed: "typical,7" gives "typical" and 7. A path that itself
    // contains a comma therefore needs a seed after it.
    const size_t comma = text.rfind(',');
    if (comma != std::string::npos) {
        name = text.substr(0, comma);
        if (!parse_number(text.substr(comma + 1), &seed)) {
            *why = "the seed after the comma is a number, not \"" + text.substr(comma + 1) + "\"";
            return false;
        }
        seeded = true;
    }
    CardTiming t;
    bool found = false;
    for (const Profile& p : profiles()) {
        if (name == p.name) {
            t.name = p.name;
            t.write_ps = p.write_ps;
            t.write_stalls = p.write_stalls;
            t.read_ps = p.read_ps;
            found = true;
        }
    }
    if (!found && name.find_first_of("/.") == std::string::npos) {
        *why = "\"" + name + "\" is no profile (" + card_timing_names() + ") and no file (a path with / or .)";
        return false;
    }
    if (!found && !load_timing_file(name, &t, why))
        return false;
    // Applied after the file is loaded, so a seed after the comma wins over the file's own "seed"
    // line.
    if (seeded)
        t.seed = seed;
    *out = t;
    return true;
}

void CardClock::set(const CardTiming& timing)
{
    timing_ = timing;
    // The longest stall is drawn first: each keeps its own share.
    for (auto* stalls : {&timing_.write_stalls, &timing_.read_stalls})
        std::stable_sort(stalls->begin(), stalls->end(),
                         [](const CardTiming::Stall& a, const CardTiming::Stall& b) { return a.ps > b.ps; });
    // Setting a profile restarts the random sequence, even when it is the same profile again.
    state_ = timing.seed;
}

// Each stall owns a band of [0, 1) as wide as 1/every, laid end to end in list order. With
// "typical" sorted by set(), u below 0.002 gives 250 ms, u from there to below 0.022 gives 100 ms,
// and the rest gives the base 2 ms. Writes and reads share state_, so their order affects the
// draws; an empty list uses up no random number.
Time CardClock::draw(Time base, const std::vector<CardTiming::Stall>& stalls)
{
    if (stalls.empty())
        return base;
    // splitmix64: a good spread from any seed, 0 included.
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, so u stays below 1.
    const double u = static_cast<double>(z >> 11) / static_cast<double>(uint64_t{1} << 53);
    double below = 0;
    for (const CardTiming::Stall& s : stalls) {
        below += 1.0 / static_cast<double>(s.every);
        if (u < below)
            return s.ps;
    }
    return base;
}

Time CardClock::next_write()
{
    return draw(timing_.write_ps, timing_.write_stalls);
}

Time CardClock::next_read()
{
    return draw(timing_.read_ps, timing_.read_stalls);
}

Time Durations::longest() const
{
    return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end());
}

// Nearest rank, without interpolation: for 10, 20, 30 and 40, 50 % gives rank 2 and returns 20,
// while 95 % rounds 3.8 up to rank 4 and returns 40.
Time Durations::percentile(double percent) const
{
    if (values_.empty())
        return 0;
    // A copy, because nth_element reorders what it works on and values_ must stay unchanged in a
    // const method.
    std::vector<Time> sorted = values_;
    const size_t rank = static_cast<size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    // Turns the rank, counted from 1, into an index; 0 % gives the smallest value and anything
    // above 100 % the largest.
    const size_t at = rank == 0 ? 0 : std::min(rank, sorted.size()) - 1;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return sorted[at];
}

}  // namespace sim
