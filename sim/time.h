// Virtual time of the simulated board, in picoseconds since power-on.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace sim {

using Time = uint64_t;
constexpr Time kNever = std::numeric_limits<Time>::max();
constexpr Time kPicosPerSecond = 1000000000000ULL;
constexpr Time kPicosPerMilli = 1000000000ULL;
constexpr uint32_t kCrystalHz = 14745600;
constexpr uint32_t kCclkHz = 58982400;  // PLL connected, M = 4

inline Time seconds(double s)
{
    return static_cast<Time>(s * static_cast<double>(kPicosPerSecond));
}
inline double to_seconds(Time t)
{
    return static_cast<double>(t) / static_cast<double>(kPicosPerSecond);
}

// Time of one serial byte (start bit, 8 data bits, stop bit) at a baud rate.
inline Time byte_time(uint32_t baud)
{
    return 10 * kPicosPerSecond / baud;
}

// "90s", "10m", "2h", "1500ms", "12" (seconds). false when malformed.
bool parse_time(const std::string& text, Time* out);

}  // namespace sim
