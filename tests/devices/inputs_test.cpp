// The input script: levels over time, both inputs high until changed.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/devices.h"

namespace {

std::string write_file(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // test loads it.
    std::ofstream(path) << text;
    return path;
}

TEST(Inputs, FollowScript)
{
    // The trigger line stands last although its time is the earliest, so the script need not be in
    // time order. The 0 stands for low.
    const std::string path =
        write_file("inputs_ok.txt", "# test\n10s log_enable low\n12s log_enable high  # back\n5s trigger 0\n\n");
    sim::Inputs in;
    std::string err;
    ASSERT_TRUE(in.load(path, &err)) << err;
    const struct {
        double at;
        uint8_t pin;
        bool high;
    } rows[] = {{0, 16, true},  {9.999, 16, true}, {10, 16, false}, {11, 16, false},
                {12, 16, true}, {0, 3, true},      {5, 3, false},   {100, 3, false}};
    for (const auto& r : rows)
        EXPECT_EQ(in.level(r.pin, sim::seconds(r.at)), r.high) << int(r.pin) << " @" << r.at;
    EXPECT_EQ(in.next_change(0), sim::seconds(5));
    // The answer lies strictly after the given time and covers both inputs: from 5 s, where the
    // trigger changes, it is the change of log_enable at 10 s.
    EXPECT_EQ(in.next_change(sim::seconds(5)), sim::seconds(10));
    EXPECT_EQ(in.next_change(sim::seconds(12)), sim::kNever);
}

TEST(Inputs, RejectsMalformedLines)
{
    const char* bad[] = {"10s log_enable\n", "10s reset low\n", "10s trigger maybe\n", "later trigger low\n",
                         "1s trigger low extra\n"};
    for (const char* text : bad) {
        sim::Inputs in;
        std::string err;
        EXPECT_FALSE(in.load(write_file("inputs_bad.txt", std::string("1s trigger high\n") + text), &err)) << text;
        EXPECT_NE(err.find(":2:"), std::string::npos) << err;
    }
    sim::Inputs in;
    std::string err;
    EXPECT_FALSE(in.load(::testing::TempDir() + "no_such_inputs.txt", &err));
}

}  // namespace
