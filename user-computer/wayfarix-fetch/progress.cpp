/*
 * Formats transfer figures and keeps one status line current on a stream. start sets the label and
 * the clock that every later figure is measured from, so it comes before update and finish. On a
 * terminal, update redraws the line in place; elsewhere it prints nothing and only finish writes.
 */
#include "progress.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <chrono>

namespace fetch {

namespace {
constexpr double kRedrawSeconds = 0.2;
}

double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string rate_text(uint64_t bytes, double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f kB/s", seconds > 0 ? static_cast<double>(bytes) / seconds / 1000.0 : 0.0);
    return buf;
}

std::string elapsed_text(double seconds)
{
    // Fractions of a second are dropped, not rounded; 3723.9 gives 1:02:03.
    const long s = static_cast<long>(seconds);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

ProgressLine::ProgressLine(std::FILE* out) : out_(out), in_place_(isatty(fileno(out)) != 0) {}

double ProgressLine::seconds() const
{
    return monotonic_seconds() - start_;
}

std::string ProgressLine::figures(uint64_t bytes) const
{
    const double t = seconds();
    return label_ + "  " + std::to_string(bytes) + " bytes  " + rate_text(bytes, t) + "  " + elapsed_text(t);
}

void ProgressLine::start(const std::string& label)
{
    label_ = label;
    start_ = monotonic_seconds();
    last_shown_ = 0;
    update(0);
}

void ProgressLine::update(uint64_t bytes)
{
    if (!in_place_)
        return;
    const double now = monotonic_seconds();
    // Redraws are at least kRedrawSeconds apart, except that zero bytes always gets through, so
    // that start shows its line at once.
    if (bytes != 0 && now - last_shown_ < kRedrawSeconds)
        return;
    last_shown_ = now;
    std::fprintf(out_, "\r%s\033[K", figures(bytes).c_str());
    std::fflush(out_);
}

void ProgressLine::finish(uint64_t bytes, const std::string& result)
{
    std::fprintf(out_, "%s%s  %s\n", in_place_ ? "\r\033[K" : "", figures(bytes).c_str(), result.c_str());
    std::fflush(out_);
}

}  // namespace fetch
