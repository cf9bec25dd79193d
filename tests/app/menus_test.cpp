// The console menus driven by a user script on the radio module.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/menus.h"
#include "app/settings.h"
#include "board/board.h"
#include "board/console.h"
#include "card_image.h"
#include "sim_helpers.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

const std::string rmc = "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n";

// Mounts the card, powers the radio module and runs the menus as main does.
void menus_once()
{
    Initialize();
    setup_uart1(115200, 0);
    BT_on();
    if (sd_raw_init() == 0 || openroot() != 0)
        return;
    config_menu();
    change_settings();
}

struct Board {
    apptest::CardImage card;
    std::string script;

    Board(const std::string& name, const std::string& keys) : card("menus_" + name)
    {
        EXPECT_TRUE(card.make());
        script = card.path() + ".keys";
        std::ofstream(script) << keys;
    }
    ~Board() { std::remove(script.c_str()); }

    sim::RunResult run(double seconds)
    {
        sim::reset_world();
        sim::World& w = sim::world();
        std::string error;
        EXPECT_TRUE(w.card.open_image(card.path(), &error)) << error;
        EXPECT_TRUE(w.radio.open_console(sim::RadioModule::Console::script, script, &error)) << error;
        w.gps.set_stream(rmc, true);
        const sim::RunResult r = sim::run_call(menus_once, sim::seconds(seconds));
        w.card.close_image();
        return r;
    }
};

size_t count(const std::string& text, const std::string& what, size_t from = 0)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A name of 50 characters ends the entry by itself; the file name handed
// on is those 50 characters and nothing behind them.
TEST(NameEntry, FiftyCharactersEndTheEntry)
{
    const std::string name(50, 'N');
    Board b("fifty", "1 2\n2 " + name + "\n3 9\n");
    const sim::RunResult r = b.run(6);
    EXPECT_EQ(r.end, sim::RunEnd::returned) << r.fault;  // the settings menu saved and returned
    const std::string& out = sim::world().radio.to_user();
    EXPECT_NE(out.find("read: " + name + "\r\n\r\n\r\nFailed to open file.\r\n"), std::string::npos);
    EXPECT_NE(out.find("Wayfarix Settings Menu"), std::string::npos);
}

// Names of every length typed into the file manager, on a card with files
// named by a PC. A long name reads back as its first 26 characters, so a
// name of 49 or 50 characters never matches a file, while its first 26
// characters do; characters typed beyond the 50th arrive while the menu is
// busy and are discarded with the rest of the type-ahead, never taken as
// menu keys.
const std::string name49 = std::string(45, 'x') + ".txt";
const std::string name50 = std::string(46, 'y') + ".txt";

struct NameCase {
    const char* name;
    std::string keys;    // after the option key
    char option;         // '2' read, '3' delete
    std::string output;  // what follows the prompt, exactly
    std::string gone;    // the file the operation removes ("" none)
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.name;
}

const NameCase name_cases[] = {
    {"read_empty_name", "\\r", '2', "\r\n\r\n\r\nFailed to open file.\r\n", ""},
    {"delete_empty_name", "\\r", '3', "\r\nFailed.\r\n", ""},
    {"read_one_character", "A\\r", '2', "A\r\n\r\none\r\n\r\nEnd.\r\n\r\n", ""},
    {"delete_one_character", "A\\r", '3', "A\r\nDone.\r\n", "A"},
    {"read_49_characters", name49 + "\\r", '2', name49 + "\r\n\r\n\r\nFailed to open file.\r\n", ""},
    {"delete_49_characters", name49 + "\\r", '3', name49 + "\r\nFailed.\r\n", ""},
    {"delete_first_26_of_49", name49.substr(0, 26) + "\\r", '3', name49.substr(0, 26) + "\r\nDone.\r\n", name49},
    {"delete_50_characters_without_line_end", name50, '3', name50 + "\r\nFailed.\r\n", ""},
    {"delete_60_characters", name50 + "4444444444\\r", '3', name50 + "\r\nFailed.\r\n", ""},
};

class NameLength : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameLength, ExactResult)
{
    const NameCase& c = GetParam();
    Board b(std::string("names_") + c.name, std::string("1 ") + c.option + "\n2 " + c.keys + "\n");
    const std::vector<std::pair<std::string, std::string>> files = {{"A", "one"}, {name49, "49"}, {name50, "50"}};
    for (const auto& f : files)
        ASSERT_TRUE(b.card.put(f.first, f.second));
    const sim::RunResult r = b.run(5);
    EXPECT_NE(r.end, sim::RunEnd::fault) << r.fault;
    const std::string& out = sim::world().radio.to_user();
    const std::string prompt = c.option == '2' ? "read: " : "delete: ";
    const size_t at = out.find(prompt);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at + prompt.size(), c.output.size()), c.output);
    EXPECT_EQ(count(out, "Enter the name of the file"), 1u) << "no second entry: later keys were not menu keys";
    for (const auto& f : files)
        EXPECT_EQ(b.card.get(f.first), f.first == c.gone ? "<missing>" : f.second) << f.first;
    EXPECT_EQ(b.card.fsck_problems(), "");
}

INSTANTIATE_TEST_SUITE_P(Names, NameLength, ::testing::ValuesIn(name_cases),
                         [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

// A holdoff key above 0x7F counts with its code in every build: 0xB5 gives
// 181 - 48 = 133, above 99, so 5; first 12, so that 5 is not just the value
// left unchanged.
TEST(HoldoffEntry, KeyAbove7fCountsWithItsCode)
{
    Board b("holdoff_high", "1 7\n2 4\n3 12\\r\n4 4\n5 \\xB5\\r\n6 9\n");
    b.run(8);
    const std::string file = b.card.get("GLOGCON.TXT");
    EXPECT_NE(file.find("\r\nHoldoff = 5\r\n"), std::string::npos) << file;
}

// The settings menu reached after an early return of the file manager
// (GLOGCON.TXT still there) saves what the user chose.
TEST(SaveSettings, ChoicesAreSavedWhenTheOldFileWasNotDeleted)
{
    Board b("save", "1 2\n2 NOFILE\\r\n3 1\n4 4\n4200ms 15\\r\n5 9\n");
    ASSERT_TRUE(b.card.put("GLOGCON.TXT", "Mode = 0\r\nLog What = RMC;GGA;GSA\r\nTime Between Logs = 00:10:00\r\n"
                                          "Holdoff = 5\r\nWAAS = 0\r\nBluetooth Active = 1\r\n"));
    b.run(8);
    EXPECT_NE(sim::world().radio.to_user().find("Saving new config file, returning to main menu...\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(b.card.get("GLOGCON.TXT"),
              "Mode = 1\r\nLog What = RMC;GGA;GSA\r\nTime Between Logs = 00:10:00\r\nHoldoff = 15\r\nWAAS = 0\r\n"
              "Bluetooth Active = 1\r\n");
    EXPECT_EQ(b.card.fsck_problems(), "");
}

// Listening to the receiver right after a test log in the same menu visit:
// the receive interrupt of the test log no longer takes the bytes.
TEST(ListenToGps, PassThroughAfterTestLogGetsTheStream)
{
    Board b("listen", "1 6\n4 \\x20\n5 5\n9 \\x13\n");
    const sim::RunResult r = b.run(10);
    EXPECT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
    const std::string& out = sim::world().radio.to_user();
    const size_t listening = out.rfind("9) Exit menu and reset Wayfarix\r\n", out.find("$GPRMC"));
    ASSERT_NE(listening, std::string::npos);
    // About four seconds at 480 bytes per second: dozens of sentences.
    EXPECT_GE(count(out, rmc, listening), 20u);
    EXPECT_NE(b.card.get("Testlog.txt"), "<missing>");
}

}  // namespace
