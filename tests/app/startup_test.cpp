// Start-up on a card that already holds logs: the first free name is taken,
// and when every name is taken no log is overwritten. Start-up on a card
// that holds the update file the running application was installed from:
// it is retired as WAYFARIX.OLD.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "card_image.h"
#include "sim_helpers.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"
#include "updater/image.h"

namespace {

const std::string rmc = "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n";

struct Case {
    const char* name;
    std::vector<int> existing;  // LOGn.txt already on the card
    int expected_new;           // the name the new log must get
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case cases[] = {
    {"empty_card_gives_log0", {}, 0},
    {"five_logs_give_log5", {0, 1, 2, 3, 4}, 5},
    {"gap_is_filled_first", {0, 2}, 1},
};

const char* const old_log = "an old log that must stay as it is\r\n";
const std::vector<int>* existing = nullptr;

void write_old_logs()
{
    Initialize();
    if (sd_raw_init() == 0 || openroot() != 0)
        return;
    for (int n : *existing) {
        const std::string name = "LOG" + std::to_string(n) + ".txt";
        fd = root_open_new(name.c_str());
        if (fd == nullptr)
            return;
        fat16_write_file(fd, reinterpret_cast<const uint8_t*>(old_log), static_cast<uint16_t>(std::strlen(old_log)));
        fat16_close_file(fd);
        sd_raw_sync();
    }
}

class StartupTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartupTest, ChoosesTheLogName)
{
    const Case& c = GetParam();
    apptest::CardImage card(std::string("startup_") + c.name);
    ASSERT_TRUE(card.make());
    if (!c.existing.empty()) {
        // The old logs are written by the firmware itself, as earlier runs
        // of the logger would have left them (with their long names).
        existing = &c.existing;
        sim::reset_world();
        std::string error;
        ASSERT_TRUE(sim::world().card.open_image(card.path(), &error)) << error;
        apptest::run_returning(write_old_logs, 60);
        sim::world().card.close_image();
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
    const std::string listing = card.names();
    EXPECT_NE(listing.find("::/LOG" + std::to_string(c.expected_new) + ".txt\n"), std::string::npos) << listing;
    // One new log and the configuration file, nothing else.
    EXPECT_EQ(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')), c.existing.size() + 2) << listing;
    EXPECT_EQ(card.fsck_problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Cards, StartupTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The running application's image as an update file: its header (the board
// layer's), then a body of several clusters.
std::string installed_image(uint32_t version_change = 0)
{
    app_header h;
    std::memcpy(&h, application_header(), sizeof h);
    h.version += version_change;
    std::string image(reinterpret_cast<const char*>(&h), sizeof h);
    for (int n = 0; n < 300; ++n)
        image += "the body of the image, " + std::to_string(n) + "\r\n";
    return image;
}

struct RetireCase {
    const char* name;
    const char* file_name;  // as the user's computer wrote it
    bool installed;         // the file begins with the running application's header
    const char* older;      // an older WAYFARIX.OLD on the card (null: none)
};

void PrintTo(const RetireCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string older_retired = std::string(6000, 'o');

const RetireCase retire_cases[] = {
    {"installed_file_is_retired", "WAYFARIX.BIN", true, nullptr},
    {"older_retired_file_goes_first", "WAYFARIX.BIN", true, older_retired.c_str()},
    {"long_name_slot_goes_too", "wayfarix.bin", true, older_retired.c_str()},
    {"another_version_is_left_for_the_updater", "WAYFARIX.BIN", false, older_retired.c_str()},
};

class RetireTest : public ::testing::TestWithParam<RetireCase> {};

TEST_P(RetireTest, RetiresOnlyTheInstalledImage)
{
    const RetireCase& c = GetParam();
    apptest::CardImage card(std::string("retire_") + c.name);
    ASSERT_TRUE(card.make());
    const std::string image = installed_image(c.installed ? 0 : 1);
    if (c.older != nullptr) {
        ASSERT_TRUE(card.put("WAYFARIX.OLD", c.older));
    }
    ASSERT_TRUE(card.put(c.file_name, image));

    sim::reset_world();
    sim::World& w = sim::world();
    std::string error;
    ASSERT_TRUE(w.card.open_image(card.path(), &error)) << error;
    w.gps.set_stream(rmc, true);
    const sim::RunResult r = sim::run_firmware(sim::seconds(5));
    ASSERT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    w.card.close_image();

    if (c.installed) {
        EXPECT_EQ(card.get("WAYFARIX.BIN"), "<missing>");
        EXPECT_EQ(card.get("WAYFARIX.OLD"), image);
    } else {
        EXPECT_EQ(card.get("WAYFARIX.BIN"), image);
        EXPECT_EQ(card.get("WAYFARIX.OLD"), c.older);
    }
    EXPECT_NE(card.names().find("::/LOG0.txt\n"), std::string::npos) << "the logger logs after it";
    EXPECT_EQ(card.fsck_problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Cards, RetireTest, ::testing::ValuesIn(retire_cases),
                         [](const ::testing::TestParamInfo<RetireCase>& i) { return std::string(i.param.name); });

}  // namespace
