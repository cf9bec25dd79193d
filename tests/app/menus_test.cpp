// The console menus driven by a user script on the radio module.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/menu_text.h"
#include "app/menus.h"
#include "app/settings.h"
#include "board/board.h"
#include "board/console.h"
#include "card_image.h"
#include "sim_helpers.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

// The interval and the holdoff after an entry.
struct Settings_t {
    int hour, minute, second, holdoff;
    bool operator==(const Settings_t& o) const
    {
        return hour == o.hour && minute == o.minute && second == o.second && holdoff == o.holdoff;
    }
};

std::ostream& operator<<(std::ostream& os, const Settings_t& s)
{
    return os << s.hour << ":" << s.minute << ":" << s.second << ", holdoff " << s.holdoff;
}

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

// The settings menu's number entries, typed as a person types them: what
// the menu then shows, the line saved in GLOGCON.TXT, and what the logger
// reads back from it at the next start are the same value. Entries the file
// would not hold as typed bring the prompt again (prompts counts them).
struct EntryCase {
    const char* name;
    char option;        // '3' time, '4' holdoff
    const char* keys;   // the entry (console script escapes)
    const char* again;  // the entry after a refusal ("" none)
    int prompts;        // how often the entry's prompt appeared
    const char* shown;  // the menu's value afterwards, and the file's
    Settings_t read_back;
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
    *os << c.name;
}

const EntryCase entry_cases[] = {
    {"holdoff_12", '4', "12\\r", "", 1, "12", {0, 10, 0, 12}},
    {"holdoff_1", '4', "1\\r", "", 1, "1", {0, 10, 0, 1}},
    {"holdoff_99", '4', "99\\r", "", 1, "99", {0, 10, 0, 99}},
    {"holdoff_leading_zero", '4', "07\\r", "", 1, "7", {0, 10, 0, 7}},
    {"holdoff_bare_enter_keeps", '4', "\\r", "", 1, "5", {0, 10, 0, 5}},
    {"holdoff_minus_not_taken", '4', "-1\\r", "", 1, "1", {0, 10, 0, 1}},
    {"holdoff_byte_above_7f_not_taken", '4', "\\xB5\\r", "", 1, "5", {0, 10, 0, 5}},
    {"holdoff_0_refused", '4', "0\\r", "\\r", 2, "5", {0, 10, 0, 5}},
    {"holdoff_100_refused_then_42", '4', "100\\r", "42\\r", 2, "42", {0, 10, 0, 42}},
    {"holdoff_many_digits_refused", '4', "99999999999\\r", "\\r", 2, "5", {0, 10, 0, 5}},
    {"time_12_30_00", '3', "123000", "", 1, "12:30:00", {12, 30, 0, 5}},
    {"time_colons_typed_not_taken", '3', "01:02:03", "", 1, "01:02:03", {1, 2, 3, 5}},
    {"time_letters_not_taken", '3', "a0b0c0d0e0f5", "", 1, "00:00:05", {0, 0, 5, 5}},
    {"time_24_hours", '3', "240000", "", 1, "24:00:00", {24, 0, 0, 5}},
    {"time_none", '3', "000000", "", 1, "00:00:00", {0, 0, 0, 5}},
    {"time_23_59_59", '3', "235959", "", 1, "23:59:59", {23, 59, 59, 5}},
    {"time_over_24_hours_refused", '3', "240001", "003000", 2, "00:30:00", {0, 30, 0, 5}},
    {"time_25_hours_refused", '3', "250000", "010000", 2, "01:00:00", {1, 0, 0, 5}},
    {"time_minutes_60_refused", '3', "006000", "005959", 2, "00:59:59", {0, 59, 59, 5}},
    {"time_seconds_99_refused", '3', "256099", "000010", 2, "00:00:10", {0, 0, 10, 5}},
};

class Entry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Entry, ShownSavedAndReadBackAlike)
{
    const EntryCase& c = GetParam();
    // The file manager's 7, the option, the entries, then save.
    std::string keys = std::string("1 7\n2 ") + c.option + "\n3 " + c.keys + "\n";
    if (*c.again != 0)
        keys += std::string("3500ms ") + c.again + "\n";
    keys += "5 9\n";
    Board b(std::string("entry_") + c.name, keys);
    b.run(7);
    const std::string& out = sim::world().radio.to_user();
    const std::string prompt = c.option == '3' ? time_prompt_text() : holdoff_prompt_text();
    EXPECT_EQ(count(out, prompt), static_cast<size_t>(c.prompts));
    const char* label = c.option == '3' ? "3) Change Time Between Logs, currently " : "4) Change Holdoff, currently ";
    const size_t last = out.rfind(label);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.substr(last + std::strlen(label), std::strlen(c.shown) + 2), std::string(c.shown) + "\r\n");
    const std::string key = c.option == '3' ? "Time Between Logs = " : "Holdoff = ";
    const std::string file = b.card.get("GLOGCON.TXT");
    EXPECT_NE(file.find("\r\n" + key + c.shown + "\r\n"), std::string::npos) << file;

    // A new start reads the file back.
    sim::reset_world();
    std::string error;
    ASSERT_TRUE(sim::world().card.open_image(b.card.path(), &error)) << error;
    Settings_t got{};
    apptest::run_returning(
        [&got] {
            Initialize();
            if (sd_raw_init() == 0 || openroot() != 0)
                return;
            hour_delay = min_delay = sec_delay = 77;
            holdoff = 77;
            Log_init();
            got = {hour_delay, min_delay, sec_delay, holdoff};
        },
        60);
    sim::world().card.close_image();
    EXPECT_EQ(got, c.read_back);
}

INSTANTIATE_TEST_SUITE_P(Typed, Entry, ::testing::ValuesIn(entry_cases),
                         [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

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
