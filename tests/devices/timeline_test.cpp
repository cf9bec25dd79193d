// The signal timeline: recognising a terminal blink and writing a VCD file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "sim/devices.h"
#include "sim/stats.h"

namespace {

using Signal = sim::Timeline::Signal;
using sim::Time;

const double kPsPerCount = sim::ps_per_busy_wait_count();

// Time is in picoseconds, so a loop count is scaled by the picoseconds one busy-wait count takes.
Time counts(double n)
{
    return static_cast<Time>(n * kPsPerCount);
}

struct BlinkCase {
    const char* name;
    Signal led;
    double on, off;  // loop counts
    int cycles;
    double jitter;      // fraction added to every other on time
    double stop_early;  // counts between the last change and the end of the run
    const char* want;
};

class Blink : public ::testing::TestWithParam<BlinkCase> {};

TEST_P(Blink, Recognised)
{
    const BlinkCase& c = GetParam();
    sim::Timeline tl;
    // The blink starts after the stat1 changes at 1 s and 2 s, so the records go in with ascending
    // times.
    Time t = sim::seconds(3.0);
    // Some unrelated LED activity first.
    tl.record(sim::seconds(1.0), Signal::stat1, false);
    tl.record(sim::seconds(2.0), Signal::stat1, true);
    for (int i = 0; i < c.cycles; ++i) {
        tl.record(t, c.led, false);  // lit
        // Only odd cycles are stretched: with jitter 0.3, on times alternate between 800000 and
        // 1040000 counts, which must not pass as a steady blink.
        t += counts(c.on * (1.0 + (i % 2 ? c.jitter : 0.0)));
        tl.record(t, c.led, true);  // dark
        t += counts(c.off);
    }
    // The loop leaves t one off time past the last change, where the next lit phase would begin.
    // With stop_early at 5000000 and off at 800000, the LED has been still for 5800000 counts, too
    // long to count as blinking.
    EXPECT_EQ(tl.blink_pattern(t + counts(c.stop_early), kPsPerCount), c.want);
}

// Measured counts close to a known pattern are reported as that pattern (801500/800400 gives
// 800000/800000), while 300000 is reported as it is. The name field becomes part of the test name,
// so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Blink,
    ::testing::Values(BlinkCase{"no_card", Signal::stat2, 800000, 800000, 20, 0, 0, "stat2 800000/800000"},
                      BlinkCase{"config_or_write", Signal::stat2, 500000, 500000, 20, 0, 0, "stat2 500000/500000"},
                      BlinkCase{"log_file", Signal::stat2, 750000, 750000, 5, 0, 0, "stat2 750000/750000"},
                      BlinkCase{"record_store", Signal::stat0, 800000, 800000, 20, 0, 0, "stat0 800000/800000"},
                      BlinkCase{"call_overhead_snaps", Signal::stat2, 801500, 800400, 20, 0, 0, "stat2 800000/800000"},
                      BlinkCase{"unknown_count_kept", Signal::stat1, 300000, 300000, 20, 0, 0, "stat1 300000/300000"},
                      BlinkCase{"stopped_blinking", Signal::stat2, 800000, 800000, 20, 0, 5000000, ""},
                      BlinkCase{"too_few_cycles", Signal::stat2, 800000, 800000, 1, 0, 0, ""},
                      BlinkCase{"irregular", Signal::stat2, 800000, 800000, 20, 0.3, 0, ""},
                      BlinkCase{"write_marker_not_a_blink", Signal::stat0, 20000, 15000000, 20, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Timeline, NothingRecordedIsNoBlink)
{
    sim::Timeline tl;
    EXPECT_EQ(tl.blink_pattern(sim::seconds(60.0), kPsPerCount), "");
}

TEST(Timeline, VcdIsWellFormed)
{
    sim::Timeline tl;
    tl.record(sim::seconds(0.5), Signal::stat0, false);
    tl.record(sim::seconds(0.5), Signal::gps_power, true);
    // This is recorded after the 0.5 s changes but lies before them, so the writer has to sort by
    // time for the stamps to increase.
    tl.record(1234567, Signal::card_select, false);
    tl.record(sim::seconds(1.0), Signal::stat0, true);
    const std::string path = ::testing::TempDir() + "timeline.vcd";
    std::string err;
    ASSERT_TRUE(tl.write_vcd(path, &err)) << err;

    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> ids;  // id -> signal name
    bool timescale = false, defs_done = false;
    // Starting below zero lets the first stamp, #0, pass the strictly-greater check.
    long long last_time = -1;
    std::map<std::string, std::vector<std::pair<long long, char>>> values;
    while (std::getline(in, line)) {
        if (!defs_done) {
            std::istringstream w(line);
            std::string k;
            w >> k;
            if (k == "$timescale")
                timescale = line == "$timescale 1 ns $end";
            if (k == "$var") {
                std::string type, width, id, name, end;
                w >> type >> width >> id >> name >> end;
                EXPECT_EQ(type, "wire");
                EXPECT_EQ(width, "1");
                EXPECT_EQ(end, "$end");
                EXPECT_TRUE(ids.emplace(id, name).second) << "duplicate id " << id;
            }
            if (k == "$enddefinitions")
                defs_done = true;
            continue;
        }
        // An empty line has a NUL at line[0], so it reaches the last branch and fails there.
        if (line[0] == '#') {
            long long t = std::stoll(line.substr(1));
            EXPECT_GT(t, last_time) << "time stamps must increase";
            last_time = t;
        } else if (line[0] == '0' || line[0] == '1') {
            std::string id = line.substr(1);
            // Stopping here keeps ids[id] below from inserting a nameless signal for an undeclared
            // id.
            ASSERT_TRUE(ids.count(id)) << line;
            values[ids[id]].emplace_back(last_time, line[0]);
        } else {
            EXPECT_TRUE(line == "$dumpvars" || line == "$end") << line;
        }
    }
    EXPECT_TRUE(timescale);
    EXPECT_TRUE(defs_done);
    EXPECT_EQ(ids.size(), static_cast<size_t>(Signal::count));
    using V = std::vector<std::pair<long long, char>>;
    // Values at time 0 are the levels before any record. The file counts nanoseconds, so 0.5 s
    // becomes 500000000.
    EXPECT_EQ(values["stat0"], (V{{0, '1'}, {500000000, '0'}, {1000000000, '1'}}));
    EXPECT_EQ(values["gps_power"], (V{{0, '0'}, {500000000, '1'}}));
    // 1234567 ps is cut to 1234 ns; rounding would give 1235.
    EXPECT_EQ(values["card_select"], (V{{0, '1'}, {1234, '0'}}));
    // A signal with no records still gets its starting level.
    EXPECT_EQ(values["trigger"], (V{{0, '1'}}));
}

TEST(Timeline, VcdToUnwritablePathFails)
{
    sim::Timeline tl;
    std::string err;
    // The parent directories don't exist, so opening the file fails and the reason must come back
    // in err.
    EXPECT_FALSE(tl.write_vcd(::testing::TempDir() + "no/such/dir/t.vcd", &err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
