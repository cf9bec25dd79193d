// The energy account: state times of the board's devices, charged at the
// currents of a table.
#include "sim/energy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/devices.h"
#include "sim/sdcard.h"

namespace sim {

namespace {

// The default currents, typical figures at about 3.3 V. The claims made
// with them are ratios between two firmware versions on the same table,
// which hold whatever the exact currents; every figure says where it comes
// from, and a table file given with --energy-table replaces any of them.
constexpr const char* kDefaultTable = R"(# Wayfarix energy table: NAME mA  (typical, at about 3.3 V)
#
# LPC2138 core, flash and memory accelerator running at 58.9824 MHz with no
# peripheral powered; scaled with the core clock (the crystal's 14.7456 MHz
# draws a quarter). Source: NXP's answer on the lpc2000 group, about 35 mA at
# 60 MHz with the peripherals off.
mcu.running 35
# Each peripheral PCONP powers while the chip is clocked (running or idle).
# Source: NXP AN10421, 35-50 mA running at 60 MHz with the peripherals
# powered: the 15 mA between the figures shared evenly among the twelve
# PCONP bits of the reset value 0x1817BE (our estimate of the split).
mcu.peripheral 1.25
# Idle mode: the core clock stopped, the oscillator, PLL and flash still on.
# Source: AN10421 gives idle as well below running without a single figure;
# we take a fifth of mcu.running (an estimate: the share is what counts).
mcu.idle 7
# Power-down: tens of microamps or less at 25 C. Source: LPC2131/2/4/6/8
# datasheet (its revisions differ).
mcu.power_down 0.03
# SiRF-III-class receiver. Tracking: 44 mA continuous, EM-406 class module
# data sheet. Acquiring (power-on to the first valid fix): 75 mA, the upper
# figure of the class (EM-408 / ET-332 data sheets) taken for the search.
gps.acquiring 75
gps.tracking 44
# Class-2 serial radio module, from a serial-module AT manual: idle about
# 2 mA; waiting for a link at 100 % inquiry scan duty about 59 mA (the
# waiting current is interpolated between the two by the scan window that
# "SI,hhhh" sets: 0x0012 of 0x0800 slots gives about 2.5 mA, the manual's
# "about 3 mA at about 1 %"); connected without data about 6 mA; sending at
# 115200 baud about 25 mA.
radio.idle 2
radio.scan_full 59
radio.connected 6
radio.sending 25
# SD card: idle and deselected well under 1 mA; selected in a transfer and
# programming a block tens of mA. Source: typical card data sheets.
card.idle 0.2
card.transfer 20
card.programming 40
# One lit LED: a few mA, depends on its resistor.
led 3
)";

double seconds_of(Time t)
{
    return to_seconds(t);
}

// Time the signal spent at `level` in [0, end), from its recorded changes.
Time time_at_level(const Timeline& tl, Timeline::Signal s, bool level, Time end)
{
    // Changes must be in time order. For a signal that starts high, falls at 2 s and rises at 5 s,
    // with `end` at 4 s, the low time is 4 - 2 = 2 s.
    bool current = Timeline::initial_level(s);
    Time since = 0, total = 0;
    for (const auto& c : tl.changes(s)) {
        // Changes past `end` are moved onto it, so the first closes the stretch there and later
        // ones add nothing.
        Time at = c.first < end ? c.first : end;
        if (current == level && at > since)
            total += at - since;
        since = at;
        current = c.second;
    }
    // The stretch after the last change has no closing entry and is added here.
    if (current == level && end > since)
        total += end - since;
    return total;
}

// The entries are charges in mAs. Running time is already scaled to full speed by McuPowerClock:
// 10 s at a quarter of kCclkHz count as 2.5 s, which at 35 mA is 87.5 mAs.
void account_mcu(const EnergyTable& t, const McuPowerClock& mcu, Time end, std::map<std::string, double>* out)
{
    const McuPowerClock::Totals s = mcu.totals(end);
    (*out)["running"] = t.get("mcu.running") * s.full_speed_running_ps / static_cast<double>(kPicosPerSecond);
    (*out)["idle"] = t.get("mcu.idle") * seconds_of(s.in_state[McuPowerClock::idle]);
    (*out)["power_down"] = t.get("mcu.power_down") * seconds_of(s.in_state[McuPowerClock::power_down]);
    (*out)["peripherals"] = t.get("mcu.peripheral") * s.peripheral_ps / static_cast<double>(kPicosPerSecond);
}

// The receiver acquires from each power-on to its first valid fix after it
// and tracks from then on until the power goes off.
void account_gps(const EnergyTable& t, const GpsReceiver& gps, Time end, std::map<std::string, double>* out)
{
    Time acquiring = 0, tracking = 0;
    const auto& power = gps.power_log();
    const std::vector<Time>& fixes = gps.fix_log();
    // Runs forward through the fixes over all power-ons, which relies on both logs being in time
    // order.
    size_t f = 0;
    for (size_t i = 0; i < power.size(); ++i) {
        if (!power[i].second || power[i].first >= end)
            continue;
        const Time on = power[i].first;
        // Without a later power-off entry the receiver counts as on until the end of the run.
        Time off = end;
        for (size_t j = i + 1; j < power.size(); ++j) {
            if (!power[j].second) {
                off = power[j].first < end ? power[j].first : end;
                break;
            }
        }
        // Skips fixes from before this power-on, so an old one cannot end the new search.
        while (f < fixes.size() && fixes[f] < on)
            ++f;
        // Without a fix in this power period the whole period is acquiring and tracking gets 0.
        // With power on at 10 s, a fix at 45 s and power off at 100 s, the default table gives 35
        // s * 75 mA = 2625 mAs acquiring and 55 s * 44 mA = 2420 mAs tracking.
        const Time fix = (f < fixes.size() && fixes[f] < off) ? fixes[f] : off;
        acquiring += fix - on;
        tracking += off - fix;
    }
    (*out)["acquiring"] = t.get("gps.acquiring") * seconds_of(acquiring);
    (*out)["tracking"] = t.get("gps.tracking") * seconds_of(tracking);
}

// Powered without a link the module waits for one, scanning for the share
// of the time its scan window gives (a power-on starts from the module's
// own window); with a link it is connected, and each byte over the link it
// sends for one byte time at 115200 baud.
void account_radio(const EnergyTable& t, const RadioModule& radio, const Timeline& tl, Time end,
                   std::map<std::string, double>* out)
{
    using S = Timeline::Signal;
    const double idle = t.get("radio.idle"), full = t.get("radio.scan_full");
    // Linear between idle and full scan, with the duty capped at 1 for a window longer than the
    // interval. A window of half of kScanInterval gives 2 + 0.5 * (59 - 2) = 30.5 mA with the
    // default table.
    auto waiting_mA = [&](unsigned window) {
        double duty = static_cast<double>(window) / static_cast<double>(kScanInterval);
        return idle + (duty > 1 ? 1 : duty) * (full - idle);
    };
    // Every change of power, link and window, in time order.
    struct Change {
        Time at;
        int what;  // 0 power, 1 link, 2 window
        unsigned value;
    };
    // The three logs are merged because the waiting current depends on all of them at once: each
    // stretch needs the power, link and window valid during it.
    std::vector<Change> all;
    for (const auto& c : tl.changes(S::radio_power))
        all.push_back({c.first, 0, c.second ? 1u : 0u});
    for (const auto& c : tl.changes(S::radio_link))
        all.push_back({c.first, 1, c.second ? 1u : 0u});
    for (const auto& w : radio.scan_windows())
        all.push_back({w.first, 2, w.second});
    // Stable, so changes with the same time stay in the order power, link, window. A window set at
    // the very time of a power-on is thus applied after the default and not overwritten by it.
    std::stable_sort(all.begin(), all.end(), [](const Change& a, const Change& b) { return a.at < b.at; });

    bool on = Timeline::initial_level(S::radio_power), linked = Timeline::initial_level(S::radio_link);
    unsigned window = kDefaultScanWindow;
    Time since = 0, linked_time = 0;
    // Summed as mA times picoseconds, because the current varies with the window; divided down to
    // mAs at the end.
    double waiting_mAps = 0;
    // Charges the stretch since the last call to the state that held during it, so it must run
    // before on, linked or window is changed. Times past `end` are clamped, and a stretch of no
    // length is skipped.
    auto until = [&](Time at) {
        if (at > end)
            at = end;
        if (at <= since)
            return;
        if (on && linked)
            linked_time += at - since;
        else if (on)
            waiting_mAps += waiting_mA(window) * static_cast<double>(at - since);
        since = at;
    };
    for (const Change& c : all) {
        until(c.at);
        if (c.what == 0) {
            // Only a change from off to on restores the default window; a repeated "on" entry
            // keeps the one that was set.
            if (c.value && !on)
                window = kDefaultScanWindow;
            on = c.value != 0;
        } else if (c.what == 1) {
            linked = c.value != 0;
        } else {
            window = c.value;
        }
    }
    // Charges the last state up to the end of the run.
    until(end);
    // The log gives a byte count and no send times, so sending time is computed: 1000 bytes of 10
    // bits at 115200 baud take about 87 ms.
    Time sending = static_cast<Time>(radio.bytes_over_link()) * byte_time(115200);
    // Keeps the connected idle time, which is the rest of the linked time, from falling below
    // zero.
    if (sending > linked_time)
        sending = linked_time;
    (*out)["waiting"] = waiting_mAps / static_cast<double>(kPicosPerSecond);
    (*out)["connected_idle"] = t.get("radio.connected") * seconds_of(linked_time - sending);
    (*out)["connected_sending"] = t.get("radio.sending") * seconds_of(sending);
}

// The card is always powered: idle while deselected, active while selected,
// programming for the busy time after each block it takes.
void account_card(const EnergyTable& t, const SdCard& card, const Timeline& tl, Time end,
                  std::map<std::string, double>* out)
{
    // An empty slot draws nothing (its select line reads low, undriven).
    if (!card.present() && card.stats().spi_bytes == 0)
        return;
    // The select line is active low, so the time at level false is the time selected.
    Time selected = time_at_level(tl, Timeline::Signal::card_select, false, end);
    Time programming = card.stats().programming_ps;
    // Limits programming to the run, so that the three shares can add up to `end`.
    if (programming > end)
        programming = end;
    // Programming is charged first and counts as part of the selected time. In a run of 100 s with
    // 10 s selected and 4 s programming, transfer gets 6 s and idle 90 s. With 12 s programming
    // instead, transfer is 0 and idle 88 s.
    Time transfer = selected > programming ? selected - programming : 0;
    Time idle = end > transfer + programming ? end - transfer - programming : 0;
    (*out)["idle"] = t.get("card.idle") * seconds_of(idle);
    (*out)["transfer"] = t.get("card.transfer") * seconds_of(transfer);
    (*out)["programming"] = t.get("card.programming") * seconds_of(programming);
}

void account_leds(const EnergyTable& t, const Timeline& tl, Time end, std::map<std::string, double>* out)
{
    using S = Timeline::Signal;
    // Each LED gets its own entry under its signal name, all charged at the one "led" current.
    for (S s : {S::stat0, S::stat1, S::stat2})
        (*out)[Timeline::signal_name(s)] = t.get("led") * seconds_of(time_at_level(tl, s, false, end));  // lit low
}

std::string number(double v)
{
    // A result longer than the buffer is cut by snprintf, never written past it.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

}  // namespace

// ---- table ------------------------------------------------------------------

double EnergyTable::get(const std::string& name) const
{
    // A name that is not in the table reads as 0 mA and raises no error, so the names used by the
    // account functions must match those in kDefaultTable exactly.
    auto it = mA.find(name);
    return it == mA.end() ? 0.0 : it->second;
}

const char* default_energy_table_text()
{
    return kDefaultTable;
}

namespace {

// Adds or replaces figures in *table line by line. With known_only a name must already be in the
// table, which catches misspelt names. On an error the lines before the bad one have already been
// stored.
bool parse_into(const std::string& text, EnergyTable* table, bool known_only, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so that the number in a message is the line
        // number in the text.
        ++n;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string name, value, extra;
        // Nothing left after removing the comment: the line is skipped, not an error.
        if (!(words >> name))
            continue;
        char* tail = nullptr;
        double v = 0;
        if (words >> value)
            v = std::strtod(value.c_str(), &tail);
        // The order matters: tail is only looked at once a value has been read. A non-zero *tail
        // rejects "35mA" written as one word, and the extra word rejects "35 mA". Writing !(v >=
        // 0) rather than v < 0 also refuses NaN.
        if (value.empty() || tail == nullptr || *tail != 0 || (words >> extra) || !(v >= 0)) {
            *error = "energy table line " + std::to_string(n) + ": want \"NAME mA\" with a current of 0 or more";
            return false;
        }
        if (known_only && table->mA.find(name) == table->mA.end()) {
            *error = "energy table line " + std::to_string(n) + ": unknown figure \"" + name + "\"";
            return false;
        }
        // When a name appears twice, the later line wins.
        table->mA[name] = v;
    }
    return true;
}

}  // namespace

EnergyTable default_energy_table()
{
    EnergyTable t;
    std::string error;
    // known_only is false because the table starts empty and every name would otherwise be
    // unknown.
    parse_into(kDefaultTable, &t, false, &error);
    return t;
}

bool parse_energy_table(const std::string& text, EnergyTable* table, std::string* error)
{
    *table = default_energy_table();
    // Parsing on top of the defaults lets a text name just the figures it changes; the others keep
    // their default current.
    return parse_into(text, table, true, error);
}

bool load_energy_table(const std::string& path, EnergyTable* table, std::string* error)
{
    // Binary mode leaves line ends as they are; a carriage return before the newline is white
    // space to the word reader and does no harm.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read energy table " + path;
        return false;
    }
    std::stringstream whole;
    // An empty file puts no characters into the stream, so the text is empty and parses to the
    // unchanged default table.
    whole << in.rdbuf();
    if (!parse_energy_table(whole.str(), table, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// ---- the microcontroller's state clock -----------------------------------------

void McuPowerClock::add(Totals* t, State s, uint32_t cclk, uint32_t pconp, Time d)
{
    // State time is kept in picoseconds. The two weighted sums below are doubles, since they are
    // multiplied by a clock ratio or a bit count.
    t->in_state[s] += d;
    if (s == running)
        t->full_speed_running_ps += static_cast<double>(d) * static_cast<double>(cclk) / static_cast<double>(kCclkHz);
    // Weighted by the number of PCONP bits set, in idle as well as running. Twelve bits for 10 s
    // make 120 peripheral-seconds, which at 1.25 mA is 150 mAs.
    if (s != power_down)
        t->peripheral_ps += static_cast<double>(d) * static_cast<double>(__builtin_popcount(pconp));
}

void McuPowerClock::change(Time t, State state, uint32_t cclk_hz, uint32_t pconp)
{
    // The time up to t belongs to the old state, so it is added before the fields below are
    // overwritten. A t that is not later than since_ adds no time and does not move the clock
    // back, but the new state still takes over.
    if (t > since_) {
        add(&totals_, state_, cclk_hz_, pconp_, t - since_);
        since_ = t;
    }
    state_ = state;
    cclk_hz_ = cclk_hz;
    pconp_ = pconp;
}

McuPowerClock::Totals McuPowerClock::totals(Time end) const
{
    // Works on a copy, so totals can be asked for at any point without disturbing the count. The
    // open stretch since the last change is added to the copy only.
    Totals t = totals_;
    if (end > since_)
        add(&t, state_, cclk_hz_, pconp_, end - since_);
    return t;
}

// ---- the account ----------------------------------------------------------------

double EnergyReport::device_mAs(const std::string& device) const
{
    double sum = 0;
    // Looked up with find because the method is const; a device without an entry sums to 0.
    auto it = devices.find(device);
    if (it != devices.end())
        for (const auto& s : it->second)
            sum += s.second;
    return sum;
}

double EnergyReport::total_mAs() const
{
    double sum = 0;
    for (const auto& d : devices)
        sum += device_mAs(d.first);
    return sum;
}

double EnergyReport::average_mA() const
{
    // A run of zero length has an average of 0 instead of a division by zero.
    const double s = to_seconds(seconds_ps);
    return s > 0 ? total_mAs() / s : 0;
}

EnergyReport account_energy(const EnergyTable& table, const EnergySources& from, Time end)
{
    EnergyReport r;
    r.seconds_ps = end;
    auto& d = r.devices;
    // Naming the key creates an empty entry, so all five devices are in the report even when their
    // source is null; such a device totals 0.
    d["mcu"];
    d["gps"];
    d["radio"];
    d["card"];
    d["leds"];
    if (from.mcu)
        account_mcu(table, *from.mcu, end, &d["mcu"]);
    if (from.gps)
        account_gps(table, *from.gps, end, &d["gps"]);
    // Radio, card and LEDs need the timeline for their levels, so without one they stay empty. The
    // processor and the receiver bring their own logs.
    if (from.radio && from.timeline)
        account_radio(table, *from.radio, *from.timeline, end, &d["radio"]);
    if (from.card && from.timeline)
        account_card(table, *from.card, *from.timeline, end, &d["card"]);
    if (from.timeline)
        account_leds(table, *from.timeline, end, &d["leds"]);
    return r;
}

std::string energy_json(const EnergyReport& r)
{
    std::ostringstream j;
    j << "{\"total_mAs\": " << number(r.total_mAs()) << ", \"average_mA\": " << number(r.average_mA())
      << ", \"devices\": {";
    bool first_device = true;
    // A fixed list sets the device order in the output, where the map would give them
    // alphabetically. A device missing from the report still gets an empty object.
    for (const char* name : {"mcu", "gps", "radio", "card", "leds"}) {
        j << (first_device ? "" : ", ") << "\"" << name << "\": {";
        first_device = false;
        bool first = true;
        auto it = r.devices.find(name);
        if (it != r.devices.end()) {
            // The states within a device come out in the map's order, sorted by name.
            for (const auto& s : it->second) {
                j << (first ? "" : ", ") << "\"" << s.first << "\": " << number(s.second);
                first = false;
            }
        }
        j << "}";
    }
    j << "}}";
    return j.str();
}

std::string energy_summary(const EnergyReport& r, double battery_mah)
{
    char buf[160];
    const double avg = r.average_mA();
    // Guards the division below: with no current drawn there is no finite battery life to print.
    if (avg <= 0) {
        std::snprintf(buf, sizeof buf, "average current: 0 mA\n");
        return buf;
    }
    // Milliamp-hours over milliamps give hours: 2000 mAh at an average of 25 mA is 80.0 h, printed
    // with 3.33 days.
    const double hours = battery_mah / avg;
    std::snprintf(buf, sizeof buf, "average current: %.3f mA; battery life on %.0f mAh: %.1f h (%.2f days)\n", avg,
                  battery_mah, hours, hours / 24.0);
    return buf;
}

}  // namespace sim
