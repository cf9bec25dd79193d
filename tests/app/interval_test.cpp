// Interval logging: the alarm one interval ahead, and storing a record.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "app/capture.h"
#include "app/interval.h"
#include "app/settings.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "card_image.h"
#include "sim_helpers.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

// Checks interval logging in two table-driven suites. AlarmTest puts an interval into the global
// delay settings and expects interval_alarm to return the clock time plus that interval, wrapped
// at midnight. StoreTest runs the firmware's start-up and two calls of store_GPS on a simulated
// card, then closes the image and examines it with host tools. Both suites hand their input over
// in the firmware's globals, so these are set before each call.
struct AlarmCase {
    const char* name;
    // Minutes and seconds may exceed 59 and still count at full length: 99 minutes and 99 seconds
    // make 1:40:39, so from 23:30:00 the alarm falls at 1:10:39.
    uint8_t ih, im, is;  // interval
    uint8_t h, m, s;     // clock now
    uint8_t ah, am, as;  // alarm
};

void PrintTo(const AlarmCase& c, std::ostream* os)
{
    *os << c.name;
}

const AlarmCase alarm_cases[] = {
    {"carry_into_hour", 0, 1, 30, 12, 59, 45, 13, 1, 15},
    {"past_midnight", 0, 0, 20, 23, 59, 50, 0, 0, 10},
    {"whole_day_is_same_time", 24, 0, 0, 8, 15, 30, 8, 15, 30},
    {"hand_edited_minutes_keep_their_length", 0, 75, 0, 10, 0, 0, 11, 15, 0},
    {"hand_edited_minutes_and_seconds", 0, 99, 99, 23, 30, 0, 1, 10, 39},
    {"hand_edited_seconds_past_midnight", 0, 0, 90, 23, 59, 59, 0, 1, 29},
    {"largest_stored_values", 24, 255, 255, 0, 0, 0, 4, 19, 15},
};

class AlarmTest : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmTest, IsAReachableTimeOfDay)
{
    const AlarmCase& c = GetParam();
    hour_delay = c.ih;
    min_delay = c.im;
    sec_delay = c.is;
    // 0xFF is no valid hour, minute or second, so an output that interval_alarm leaves unwritten
    // fails the checks.
    uint8_t h = 0xFF, m = 0xFF, s = 0xFF;
    interval_alarm(c.h, c.m, c.s, &h, &m, &s);
    EXPECT_EQ(h, c.ah);
    EXPECT_EQ(m, c.am);
    EXPECT_EQ(s, c.as);
    EXPECT_LE(h, 23);
    EXPECT_LE(m, 59);
    EXPECT_LE(s, 59);
}

INSTANTIATE_TEST_SUITE_P(Intervals, AlarmTest, ::testing::ValuesIn(alarm_cases),
                         [](const ::testing::TestParamInfo<AlarmCase>& i) { return std::string(i.param.name); });

struct StoreCase {
    const char* name;
    std::string record;
    uint8_t interval_minutes;  // 0: the card stays powered between records
};

void PrintTo(const StoreCase& c, std::ostream* os)
{
    *os << c.name;
}

const StoreCase store_cases[] = {
    {"record_appended", "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n", 10},
    {"record_appended_without_sleep", "$GPGGA,123456.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*5E\r\n",
     0},
    {"empty_record_is_no_failure", "", 10},
};

StoreCase current;

class StoreTest : public ::testing::TestWithParam<StoreCase> {};

// Two stores in a row: the file holds the record twice, and an empty record
// returns (no failure blink) and leaves the file empty.
TEST_P(StoreTest, AppendsTheRecord)
{
    current = GetParam();
    apptest::CardImage card(std::string("store_") + current.name);
    ASSERT_TRUE(card.make());
    sim::reset_world();
    std::string error;
    ASSERT_TRUE(sim::world().card.open_image(card.path(), &error)) << error;
    apptest::run_returning(
        [] {
            Initialize();
            // The two calls report failure in opposite ways, sd_raw_init with zero and openroot
            // with nonzero. Returning here fails no check by itself; the missing LOG0.txt does so
            // afterwards.
            if (sd_raw_init() == 0 || openroot() != 0)
                return;
            fd = root_open_new("LOG0.txt");
            sd_raw_sync();  // as start-up does after creating the log
            hour_delay = 0;
            min_delay = current.interval_minutes;
            sec_delay = 0;
            for (int i = 0; i < 2; ++i) {
                // store_GPS takes no arguments, so the record goes into GPS_short and its length
                // into stringSize. copy adds no terminator, so both are set together for each
                // store.
                current.record.copy(GPS_short, current.record.size());
                stringSize = static_cast<int32_t>(current.record.size());
                store_GPS();
            }
        },
        30);
    // mtools and fsck.fat open the image file by its path, so the simulated card lets go of it
    // first.
    sim::world().card.close_image();
    EXPECT_EQ(card.names(), "::/LOG0.txt\n");
    EXPECT_EQ(card.get("LOG0.txt"), current.record + current.record);
    EXPECT_EQ(card.fsck_problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Records, StoreTest, ::testing::ValuesIn(store_cases),
                         [](const ::testing::TestParamInfo<StoreCase>& i) { return std::string(i.param.name); });

}  // namespace
