// The board's signal history: every LED, power switch, input, link, flow
// and card-select change with its virtual time. It writes a VCD file (one
// wire per signal, nanosecond steps) and recognises the blink that a fatal
// failure leaves running.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "sim/devices.h"

namespace sim {

namespace {

constexpr size_t kSignals = static_cast<size_t>(Timeline::Signal::count);

struct SignalInfo {
    const char* name;
    bool initial;  // level before the first recorded change
};

// LEDs are dark (pin high) and the power switches off until the firmware
// says otherwise; the inputs start high, the link and flow lines low, and
// the card is not selected.
constexpr std::array<SignalInfo, kSignals> kInfo{{
    {"stat0", true},
    {"stat1", true},
    {"stat2", true},
    {"gps_power", false},
    {"radio_power", false},
    {"log_enable", true},
    {"trigger", true},
    {"radio_link", false},
    {"flow_control", false},
    {"card_select", true},
}};

// Blink counts the firmware uses; a measured count within this fraction of
// one of them is reported as that count.
constexpr std::array<double, 4> kKnownCounts{{800000.0, 750000.0, 600000.0, 500000.0}};
constexpr double kSnapTolerance = 0.03;
constexpr double kSteadyTolerance = 0.05;  // spread of the on (or off) times
constexpr size_t kIntervalsLooked = 8;     // the last full on/off times examined
constexpr size_t kMinIntervals = 4;        // two full cycles at least

double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

bool steady(const std::vector<double>& v)
{
    if (v.size() < 2)
        return false;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    double m = mean(v);
    return m > 0 && (*hi - *lo) / m <= kSteadyTolerance;
}

long long to_counts(double ps, double ps_per_count)
{
    double counts = ps / ps_per_count;
    for (double k : kKnownCounts)
        if (std::fabs(counts - k) <= k * kSnapTolerance)
            return static_cast<long long>(k);
    return std::llround(counts);
}

}  // namespace

struct Timeline::Impl {
    std::array<std::vector<std::pair<Time, bool>>, kSignals> changes;
    std::array<bool, kSignals> level{};
    Impl()
    {
        for (size_t i = 0; i < kSignals; ++i)
            level[i] = kInfo[i].initial;
    }
};

Timeline::Timeline() : impl_(new Impl) {}
Timeline::~Timeline()
{
    delete impl_;
}

void Timeline::record(Time t, Signal s, bool level)
{
    size_t i = static_cast<size_t>(s);
    if (i >= kSignals)
        return;
    if (impl_->level[i] == level && !(impl_->changes[i].empty() && t == 0))
        return;
    impl_->level[i] = level;
    impl_->changes[i].emplace_back(t, level);
}

bool Timeline::level(Signal s) const
{
    size_t i = static_cast<size_t>(s);
    return i < kSignals ? impl_->level[i] : false;
}

const std::vector<std::pair<Time, bool>>& Timeline::changes(Signal s) const
{
    static const std::vector<std::pair<Time, bool>> kNone;
    size_t i = static_cast<size_t>(s);
    return i < kSignals ? impl_->changes[i] : kNone;
}

const char* Timeline::signal_name(Signal s)
{
    size_t i = static_cast<size_t>(s);
    return i < kSignals ? kInfo[i].name : "";
}

bool Timeline::initial_level(Signal s)
{
    size_t i = static_cast<size_t>(s);
    return i < kSignals ? kInfo[i].initial : false;
}

bool Timeline::write_vcd(const std::string& path, std::string* error, Time end) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (error)
            *error = "cannot write trace file " + path;
        return false;
    }
    auto id = [](size_t i) { return static_cast<char>('!' + i); };
    out << "$version wayfarix-sim $end\n";
    out << "$timescale 1 ns $end\n";
    out << "$scope module board $end\n";
    for (size_t i = 0; i < kSignals; ++i)
        out << "$var wire 1 " << id(i) << " " << kInfo[i].name << " $end\n";
    out << "$upscope $end\n";
    out << "$enddefinitions $end\n";

    struct Change {
        Time ns;
        size_t signal;
        bool level;
    };
    std::vector<Change> all;
    for (size_t i = 0; i < kSignals; ++i)
        for (const auto& c : impl_->changes[i])
            all.push_back({c.first / 1000, i, c.second});
    std::stable_sort(all.begin(), all.end(), [](const Change& a, const Change& b) { return a.ns < b.ns; });

    out << "#0\n$dumpvars\n";
    for (size_t i = 0; i < kSignals; ++i)
        out << (kInfo[i].initial ? '1' : '0') << id(i) << "\n";
    out << "$end\n";
    Time current = 0;
    for (const Change& c : all) {
        if (c.ns != current) {
            out << "#" << c.ns << "\n";
            current = c.ns;
        }
        out << (c.level ? '1' : '0') << id(c.signal) << "\n";
    }
    if (end / 1000 > current)
        out << "#" << end / 1000 << "\n";
    out.flush();
    if (!out) {
        if (error)
            *error = "cannot write trace file " + path;
        return false;
    }
    return true;
}

std::string Timeline::blink_pattern(Time end, double ps_per_count) const
{
    std::string best;
    Time best_last = 0;
    if (ps_per_count <= 0)
        return best;
    for (Signal s : {Signal::stat0, Signal::stat1, Signal::stat2}) {
        const auto& all = changes(s);
        size_t n = 0;
        while (n < all.size() && all[n].first <= end)
            ++n;
        if (n < kMinIntervals + 1)
            continue;
        size_t first = n > kIntervalsLooked + 1 ? n - kIntervalsLooked - 1 : 0;
        std::vector<double> on, off;
        for (size_t i = first; i + 1 < n; ++i) {
            double d = static_cast<double>(all[i + 1].first - all[i].first);
            (all[i].second ? off : on).push_back(d);  // a low pin lights the LED
        }
        if (!steady(on) || !steady(off))
            continue;
        double on_ps = mean(on);
        double off_ps = mean(off);
        // A failure blink is symmetric; the LEDs that mark card writes are not.
        double ratio = on_ps / off_ps;
        if (ratio < 0.8 || ratio > 1.25)
            continue;
        // Still blinking at the end: the running phase is not overdue.
        Time last = all[n - 1].first;
        if (static_cast<double>(end - last) > 1.5 * std::max(on_ps, off_ps))
            continue;
        if (!best.empty() && last < best_last)
            continue;
        best = std::string(kInfo[static_cast<size_t>(s)].name) + " " + std::to_string(to_counts(on_ps, ps_per_count)) +
               "/" + std::to_string(to_counts(off_ps, ps_per_count));
        best_last = last;
    }
    return best;
}

}  // namespace sim
