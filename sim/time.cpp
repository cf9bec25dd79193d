// Reading a duration as the command line and the scripts write it.
#include "sim/time.h"

#include <cctype>

namespace sim {

namespace {

// Parses a duration by reading whole and fractional digits as integers, looking up the unit by its
// suffix and scaling both parts to picoseconds, with overflow checks in 128-bit arithmetic.
struct Unit {
    const char* suffix;
    Time picos;
};
// Longest suffixes first, so that "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ms", kPicosPerMilli},        {"us", kPicosPerMilli / 1000}, {"ps", 1},
    {"h", 3600 * kPicosPerSecond}, {"m", 60 * kPicosPerSecond},   {"s", kPicosPerSecond},
};

// The product cannot overflow 128 bits. Results from kNever up are refused, so a parsed time never
// equals that marker.
bool mul_add(Time a, Time b, Time c, Time* out)
{
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b + c;
    if (r >= kNever)
        return false;
    *out = static_cast<Time>(r);
    return true;
}

}  // namespace

bool parse_time(const std::string& text, Time* out)
{
    size_t i = 0;
    Time whole = 0;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        if (!mul_add(whole, 10, static_cast<Time>(text[i] - '0'), &whole))
            return false;
        ++i;
        ++digits;
    }
    Time frac = 0, frac_scale = 1;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Keeps twelve decimals; further digits are accepted but dropped.
            if (frac_scale < 1000000000000ULL) {
                frac = frac * 10 + static_cast<Time>(text[i] - '0');
                frac_scale *= 10;
            }
            ++i;
            ++digits;
        }
    }
    // Both sides of the point count, so ".5" and "5." pass and "." fails.
    if (digits == 0)
        return false;
    std::string suffix = text.substr(i);
    Time unit = kPicosPerSecond;
    if (!suffix.empty()) {
        bool found = false;
        for (const Unit& u : kUnits) {
            if (suffix == u.suffix) {
                unit = u.picos;
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }
    Time result;
    // For "1.5s" this is 5 * 10^12 / 10 = 5 * 10^11, added to 1 * 10^12. The fraction is below
    // one, so the part fits in Time.
    unsigned __int128 part = static_cast<unsigned __int128>(frac) * unit / frac_scale;
    if (!mul_add(whole, unit, static_cast<Time>(part), &result))
        return false;
    *out = result;
    return true;
}

}  // namespace sim
