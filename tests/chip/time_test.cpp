/*
 * Feeds a table of texts to sim::parse_time: a number with the unit ms, s, m or h, or with none
 * for seconds, must give its picoseconds, and malformed or too large text must be refused.
 */
#include <gtest/gtest.h>

#include "sim/time.h"

namespace {

struct Row {
    const char* text;
    bool ok;
    sim::Time ps;
};

TEST(ParseTime, ReadsUnitsAndRejectsMalformedText)
{
    const Row rows[] = {
        {"90s", true, 90 * sim::kPicosPerSecond},
        {"10m", true, 600 * sim::kPicosPerSecond},
        {"2h", true, 7200 * sim::kPicosPerSecond},
        {"1500ms", true, 1500 * sim::kPicosPerMilli},
        {"12", true, 12 * sim::kPicosPerSecond},
        {"0.25s", true, sim::kPicosPerSecond / 4},
        {"", false, 0},
        {"s", false, 0},
        {"-3s", false, 0},
        {"10x", false, 0},
        {"5 s", false, 0},
        {"99999999999h", false, 0},
    };
    for (const Row& row : rows) {
        // Differs from the expected value in each row, so success without a stored result is
        // caught.
        sim::Time t = 12345;
        EXPECT_EQ(sim::parse_time(row.text, &t), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(t, row.ps) << row.text;
        }
    }
}

}  // namespace
