// Start-up on a card that already holds logs: the first free name is taken,
// and when every name is taken no log is overwritten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "card_image.h"
#include "sim_helpers.h"

namespace {

const std::string rmc = "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n";

struct Case {
    const char* name;
    std::vector<int> existing; // LOGn.txt already on the card
    int expected_new;          // -1: none may be created
};

std::vector<int> all_logs()
{
    std::vector<int> v;
    for (int n = 0; n <= 254; ++n)
        v.push_back(n);
    return v;
}

const Case cases[] = {
    {"empty_card_gives_log0", {}, 0},
    {"five_logs_give_log5", {0, 1, 2, 3, 4}, 5},
    {"gap_is_filled_first", {0, 2}, 1},
    {"every_name_taken", all_logs(), -1},
};

const char* const old_log = "an old log that must stay as it is\r\n";

class StartupTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartupTest, ChoosesTheLogName)
{
    const Case& c = GetParam();
    apptest::CardImage card(std::string("startup_") + c.name);
    ASSERT_TRUE(card.make());
    if (!c.existing.empty()) {
        // All old logs in one mcopy call.
        const std::string dir = card.path() + ".logs";
        ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir " + dir).c_str()), 0);
        std::string names;
        for (int n : c.existing) {
            const std::string f = dir + "/LOG" + std::to_string(n) + ".txt";
            std::ofstream(f) << old_log;
            names += " " + f;
        }
        const std::string image = card.path() + "@@" + std::to_string(apptest::CardImage::first_sector * 512);
        ASSERT_EQ(std::system(("mcopy -i " + image + names + " :: && rm -rf " + dir).c_str()), 0);
    }

    sim::reset_world();
    sim::World& w = sim::world();
    std::string error;
    ASSERT_TRUE(w.card.open_image(card.path(), &error)) << error;
    w.gps.set_stream(rmc, true);
    w.radio.set_link_at(sim::seconds(25));
    const sim::RunResult r = sim::run_firmware(sim::seconds(40));
    ASSERT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    w.card.close_image();

    const std::string menu = "Wayfarix File Manager and Diagnostics";
    EXPECT_NE(w.radio.to_user().find(menu), std::string::npos) << "the menus follow logging";
    for (int n : c.existing)
        EXPECT_EQ(card.get("LOG" + std::to_string(n) + ".txt"), old_log) << n;
    if (c.expected_new >= 0) {
        EXPECT_NE(card.get("LOG" + std::to_string(c.expected_new) + ".txt"), "<missing>");
        EXPECT_EQ(w.radio.to_user().find("No free log file name"), std::string::npos);
    } else {
        EXPECT_NE(w.radio.to_user().find("No free log file name: LOG0.txt to LOG254.txt all exist.\r\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(card.fsck_clean());
}

INSTANTIATE_TEST_SUITE_P(Cards, StartupTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
