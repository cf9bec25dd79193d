// The logging-enable and trigger inputs: levels over virtual time, from a
// script or set directly. Both are high until told otherwise.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/devices.h"

namespace sim {

namespace {

constexpr uint8_t kTriggerPin = 3;
constexpr uint8_t kLogEnablePin = 16;

// Matches whole names, case included; `*pin` is written only when the name is known.
bool pin_of(const std::string& name, uint8_t* pin)
{
    if (name == "log_enable" || name == "P0.16" || name == "16") {
        *pin = kLogEnablePin;
    } else if (name == "trigger" || name == "P0.3" || name == "3") {
        *pin = kTriggerPin;
    } else {
        return false;
    }
    return true;
}

bool level_of(const std::string& text, bool* high)
{
    if (text == "high" || text == "1") {
        *high = true;
    } else if (text == "low" || text == "0") {
        *high = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Both lists must stay sorted by time: level() and next_change() stop at the first later entry
// they meet. set() is what keeps that order.
struct Inputs::Impl {
    // Level changes per pin, in time order.
    std::vector<std::pair<Time, bool>> trigger;
    std::vector<std::pair<Time, bool>> log_enable;

    // Null for a pin that is neither input; set() then drops the change and level() reports high.
    std::vector<std::pair<Time, bool>>* changes(uint8_t pin)
    {
        return pin == kTriggerPin ? &trigger : pin == kLogEnablePin ? &log_enable : nullptr;
    }
    const std::vector<std::pair<Time, bool>>* changes(uint8_t pin) const
    {
        return pin == kTriggerPin ? &trigger : pin == kLogEnablePin ? &log_enable : nullptr;
    }
};

Inputs::Inputs() : impl_(new Impl) {}
Inputs::~Inputs()
{
    delete impl_;
}

bool Inputs::load(const std::string& path, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "cannot open inputs file " + path;
        return false;
    }
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        // Cut from the first '#' on, so a comment may also follow an entry on its line.
        size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.erase(hash);
        std::istringstream words(text);
        std::string when, name, level, extra;
        if (!(words >> when))
            continue;  // blank or comment line
        Time t = 0;
        uint8_t pin = 0;
        bool high = false;
        // A fourth word makes the line malformed. Entries from the lines before a bad one have
        // already been applied and stay when load() fails.
        if (!(words >> name >> level) || (words >> extra) || !parse_time(when, &t) || !pin_of(name, &pin) ||
            !level_of(level, &high)) {
            if (error)
                *error = path + ":" + std::to_string(number) + ": expected \"TIME log_enable|trigger high|low\"";
            return false;
        }
        set(t, pin, high);
    }
    return true;
}

void Inputs::set(Time t, uint8_t pin, bool high)
{
    auto* c = impl_->changes(pin);
    if (!c)
        return;
    // Keep time order; a later entry for the same instant wins.
    auto at =
        std::upper_bound(c->begin(), c->end(), t, [](Time v, const std::pair<Time, bool>& e) { return v < e.first; });
    // upper_bound gives the place after any entries equal to `t`. With low and then high both set
    // for time 5, the list holds low, high, and level() at 5 reads high.
    c->insert(at, {t, high});
}

bool Inputs::level(uint8_t pin, Time t) const
{
    const auto* c = impl_->changes(pin);
    bool high = true;
    if (!c)
        return high;
    for (const auto& e : *c) {
        // A change counts from its own instant. With low at 10 and high at 20, the level is high
        // at 9, low at 10 and high again at 20.
        if (e.first > t)
            break;
        high = e.second;
    }
    return high;
}

// Strictly later than `after`, so passing a result back in moves on to the next instant. An entry
// that repeats the current level still counts as a change; kNever means neither list has a later
// entry.
Time Inputs::next_change(Time after) const
{
    Time best = kNever;
    for (const auto* c : {&impl_->trigger, &impl_->log_enable})
        for (const auto& e : *c)
            if (e.first > after) {
                // The first later entry is the earliest in a sorted list, so one candidate per pin
                // is enough.
                best = std::min(best, e.first);
                break;
            }
    return best;
}

}  // namespace sim
