// One line per file on the user's terminal: bytes received, rate and
// elapsed time, rewritten in place while the file arrives (when the output
// is a terminal), then the line's final text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fetch {

// "12.3 kB/s" (1 kB = 1000 bytes, as the line's 11.5 kB/s at 115200 baud).
std::string rate_text(uint64_t bytes, double seconds);
// "0:07", "1:02:03".
std::string elapsed_text(double seconds);

class ProgressLine {
public:
    explicit ProgressLine(std::FILE* out);
    void start(const std::string& label);
    void update(uint64_t bytes);
    // Ends the line with `result` after the figures.
    void finish(uint64_t bytes, const std::string& result);
    double seconds() const;

private:
    std::string figures(uint64_t bytes) const;
    std::FILE* out_;
    bool in_place_;
    std::string label_;
    double start_ = 0;
    double last_shown_ = 0;
};

double monotonic_seconds();

}  // namespace fetch
