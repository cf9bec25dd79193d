// How long the card takes: the busy time after each block it programs and
// the wait before each block read's data, in virtual time.
//
// A profile gives a base time for writes and for reads, and stalls: one
// write (or read) in `every` takes `ps` instead, drawn at random from a
// seeded generator, so a run is the same every time with the same seed.
// The named profiles:
//   instant     no time of its own: the short fixed busy and wait of the
//               bus protocol only (the default; every figure measured
//               without a profile means this);
//   typical     writes 2 ms, one in 50 at 100 ms, one in 500 at 250 ms; reads 1 ms;
//   slow        writes 25 ms, one in 20 at 250 ms; reads 5 ms;
//   sd-limit    every write 250 ms, every read 100 ms (the SD standard's
//               time-outs for standard-capacity and SDHC cards);
//   sdxc-limit  every write 500 ms, every read 100 ms (SDXC).
// A file gives one's own, a line each ('#' starts a comment):
//   write TIME           base busy time of a block write
//   write-stall N TIME   one write in N takes TIME
//   read TIME            base wait before a block read's data token
//   read-stall N TIME    one read in N waits TIME
//   seed N
// TIME as parse_time reads it ("2ms", "0.25s").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

struct CardTiming {
    struct Stall {
        uint64_t every = 0;  // one in `every` (random, 1/every of them on average)
        Time ps = 0;
    };
    std::string name = "instant";  // the profile's name, or the file's path
    Time write_ps = 0;
    std::vector<Stall> write_stalls;  // the first that strikes counts
    Time read_ps = 0;
    std::vector<Stall> read_stalls;
    uint64_t seed = 1;

    // No time of its own: the card answers as fast as the bus lets it.
    bool instant() const { return write_ps == 0 && read_ps == 0 && write_stalls.empty() && read_stalls.empty(); }
};

// "PROFILE" or "PROFILE,SEED", PROFILE one of the names above or a file.
// false with the reason in *why.
bool parse_card_timing(const std::string& text, CardTiming* out, std::string* why);
// The named profiles, for the usage text: "instant, typical, ...".
std::string card_timing_names();

// Draws the time of each write and read in turn from a profile.
class CardClock {
public:
    void set(const CardTiming& timing);
    const CardTiming& timing() const { return timing_; }
    Time next_write();
    Time next_read();

private:
    Time draw(Time base, const std::vector<CardTiming::Stall>& stalls);
    CardTiming timing_;
    uint64_t state_ = 1;
};

// A set of durations (busy periods, read waits): the longest and a
// percentile, for the run's report.
class Durations {
public:
    void add(Time ps) { values_.push_back(ps); }
    size_t count() const { return values_.size(); }
    Time longest() const;
    // The smallest duration that at least `percent` % of them do not exceed; 0 when empty.
    Time percentile(double percent) const;

private:
    std::vector<Time> values_;
};

}  // namespace sim
