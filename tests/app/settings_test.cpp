// Loading and saving GLOGCON.TXT on a card image made by mkfs.fat and
// mtools, through the firmware's own storage stack on the simulated card.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/settings_table.h"
#include "board/board.h"
#include "card_image.h"
#include "sim_helpers.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

// Snapshot of the eight globals that the settings file controls. Members are plain ints so that
// the tests can also use -1, which a byte variable can't hold. The brace lists below fill them by
// position: {0, 0x38, 24, 0, 0, 5, 0, 1} is mode 0, mask 0x38, 24:00:00, holdoff 5, WAAS 0, BT 1.
// A new member therefore has to be added to those lists as well.
struct Settings {
    int mode, log_what, hour, minute, second, holdoff, waas, bt;
    // Decides every comparison in these tests; a member left out here would go unchecked without
    // any test failing.
    bool operator==(const Settings& o) const
    {
        return mode == o.mode && log_what == o.log_what && hour == o.hour && minute == o.minute && second == o.second &&
               holdoff == o.holdoff && waas == o.waas && bt == o.bt;
    }
};

// GoogleTest prints a mismatch through this. The mask is shown in hex to make its bits readable,
// and std::dec must follow because std::hex would otherwise stay in force for the rest.
std::ostream& operator<<(std::ostream& os, const Settings& s)
{
    return os << "{mode " << s.mode << ", log_what 0x" << std::hex << s.log_what << std::dec << ", " << s.hour << ":"
              << s.minute << ":" << s.second << ", holdoff " << s.holdoff << ", WAAS " << s.waas << ", BT " << s.bt
              << "}";
}

// Must agree with the default_text column of settings_table: the case default_file loads those
// texts and expects these values. The mask 0x38 is RMC 0x20, GGA 0x10 and GSA 0x08 together.
constexpr Settings defaults{0, 0x38, 0, 10, 0, 5, 0, 1};
// Settings in force before loading, all different from the defaults, so
// that "keeps its value" can be told from "reset".
constexpr Settings before{2, 0x01, 7, 8, 9, 42, 1, 0};

// The default file, from the table of the settings, with line `line`
// (1-based) replaced by text.
std::string file_with(int line, const char* text, const char* eol = "\r\n")
{
    std::string s;
    for (int i = 0; i < setting_count; ++i) {
        const setting_row& row = settings_table[i];
        // The text replaces the whole line, key included, so a case can put a comment or an
        // unknown key there. The line end is added to the replaced line too.
        s += (i + 1 == line ? std::string(text) : std::string(row.key) + " = " + row.default_text) + eol;
    }
    return s;
}

// One file text and the settings that must be in force after loading it over `before`.
struct LoadCase {
    // Serves both as the test's name and as the card image's name, so it has to be unique and made
    // of letters, digits and underscores only.
    const char* name;
    std::string content;
    Settings expected;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes its settings by value, so the constants stay as they are; the member pointer picks the one
// field to change. with(defaults, &Settings::holdoff, 7) gives the defaults with holdoff 7.
Settings with(Settings s, int Settings::*field, int v)
{
    s.*field = v;
    return s;
}

// Builds a whole file from just the given lines, in their order, without the settings table; for
// cases about key spelling and line order.
std::string lines(std::initializer_list<const char*> texts, const char* eol = "\r\n")
{
    std::string s;
    for (const char* t : texts)
        s += std::string(t) + eol;
    return s;
}

// An expected value shows which rule applies to bad input. A bad mode or holdoff goes to its
// default: "Holdoff = 150" gives 5, not the 42 of `before`. A bad time, WAAS or Bluetooth value,
// or a missing line, leaves what was in force: "WAAS = 2" gives 1. Names in the mask are OR-ed, so
// GSV;RMC is 0x04 + 0x20 = 0x24. In last_line_beyond_500_bytes, 87 bytes of earlier lines, 19 of
// key and 400 spaces put the digit at offset 506, and it is not read.
const LoadCase load_cases[] = {
    {"default_file", file_with(0, ""), defaults},
    {"mode_1", file_with(1, "Mode = 1"), with(defaults, &Settings::mode, 1)},
    {"mode_3_falls_back_to_0", file_with(1, "Mode = 3"), defaults},
    {"mode_letter_falls_back_to_0", file_with(1, "Mode = x"), defaults},
    {"names_in_any_order", file_with(2, "Log What = GSV;RMC"), with(defaults, &Settings::log_what, 0x24)},
    {"no_names", file_with(2, "Log What = "), with(defaults, &Settings::log_what, 0)},
    {"space_after_last_name", file_with(2, "Log What = RMC "), with(defaults, &Settings::log_what, 0x20)},
    {"space_after_separator", file_with(2, "Log What = RMC; GGA"), with(defaults, &Settings::log_what, 0x30)},
    {"unknown_name_passed_over", file_with(2, "Log What = ABC;GSA;RMCX"), with(defaults, &Settings::log_what, 0x08)},
    {"all_six", file_with(2, "Log What = GLL;VTG;GSV;GSA;GGA;RMC"), with(defaults, &Settings::log_what, 0x3F)},
    {"leading_separator", file_with(2, "Log What = ;GGA;GSA"), with(defaults, &Settings::log_what, 0x18)},
    {"names_by_commas_and_spaces_any_case", file_with(2, "Log What = rmc, Gga ;GSV  gll"),
     with(defaults, &Settings::log_what, 0x35)},
    {"hours_over_23", file_with(3, "Time Between Logs = 25:30:10"), {0, 0x38, 24, 0, 0, 5, 0, 1}},
    {"minutes_over_59_kept", file_with(3, "Time Between Logs = 00:75:00"), {0, 0x38, 0, 75, 0, 5, 0, 1}},
    {"one_hour_digit", file_with(3, "Time Between Logs = 9:05:00"), {0, 0x38, 9, 5, 0, 5, 0, 1}},
    {"one_digit_each", file_with(3, "Time Between Logs = 1:2:3"), {0, 0x38, 1, 2, 3, 5, 0, 1}},
    {"twelve_hours", file_with(3, "Time Between Logs = 12:34:56"), {0, 0x38, 12, 34, 56, 5, 0, 1}},
    {"time_not_a_time_keeps_value", file_with(3, "Time Between Logs = 10 min"), {0, 0x38, 7, 8, 9, 5, 0, 1}},
    {"time_three_digit_part_keeps_value", file_with(3, "Time Between Logs = 00:100:00"), {0, 0x38, 7, 8, 9, 5, 0, 1}},
    {"holdoff_0", file_with(4, "Holdoff = 0"), defaults},
    {"holdoff_150_falls_back_to_5", file_with(4, "Holdoff = 150"), defaults},
    {"holdoff_7", file_with(4, "Holdoff = 7"), with(defaults, &Settings::holdoff, 7)},
    {"holdoff_99", file_with(4, "Holdoff = 99"), with(defaults, &Settings::holdoff, 99)},
    {"holdoff_minus_sign", file_with(4, "Holdoff = -3"), defaults},
    {"holdoff_byte_above_7f", file_with(4, "Holdoff = \x8F"), defaults},
    {"holdoff_many_digits", file_with(4, "Holdoff = 00000000000000000012"), with(defaults, &Settings::holdoff, 12)},
    {"waas_1", file_with(5, "WAAS = 1"), with(defaults, &Settings::waas, 1)},
    {"waas_2_keeps_value", file_with(5, "WAAS = 2"), with(defaults, &Settings::waas, before.waas)},
    {"bt_0", file_with(6, "Bluetooth Active = 0"), with(defaults, &Settings::bt, 0)},
    {"bt_letter_keeps_value", file_with(6, "Bluetooth Active = y"), with(defaults, &Settings::bt, before.bt)},
    {"three_lines_only",
     "Mode = 1\r\nLog What = GGA\r\nTime Between Logs = 01:02:03\r\n",
     {1, 0x10, 1, 2, 3, before.holdoff, before.waas, before.bt}},
    {"a_key_twice_the_last_counts", file_with(0, "") + "Mode = 2\r\nHoldoff = 9\r\n", {2, 0x38, 0, 10, 0, 9, 0, 1}},
    {"lf_only_line_ends",
     "Mode = 1\nLog What = GSV;VTG\nTime Between Logs = 02:03:04\nHoldoff = 12\nWAAS = 1\nBluetooth Active = 0\n",
     {1, 0x06, 2, 3, 4, 12, 1, 0}},
    {"lf_only_default_file", file_with(0, "", "\n"), defaults},
    {"cr_only_line_ends", file_with(0, "", "\r"), defaults},
    {"double_cr_line_ends", file_with(0, "", "\r\r\n"), defaults},
    {"mixed_line_ends",
     "Mode = 2\r\nLog What = RMC;GLL\nTime Between Logs = 9:00:30\r\nHoldoff = 3\n",
     {2, 0x21, 9, 0, 30, 3, before.waas, before.bt}},
    // Files edited by hand or damaged.
    {"empty_file", "", before},
    {"no_line_end_at_all", "Mode = 1", with(before, &Settings::mode, 1)},
    {"no_final_line_end", file_with(0, "").substr(0, 107), defaults},
    {"no_final_line_end_last_value_read",
     file_with(6, "Bluetooth Active = 0").substr(0, file_with(6, "Bluetooth Active = 0").size() - 2),
     with(defaults, &Settings::bt, 0)},
    {"blank_lines_and_comments",
     "\r\n# settings of my logger\r\n\r\n" + file_with(4, "# Holdoff = 50") + "   \r\n#\r\n",
     with(defaults, &Settings::holdoff, before.holdoff)},
    {"unknown_lines_passed_over", "Colour = red\r\njust text\r\n= 3\r\nMode 1\r\n" + file_with(1, "Betriebsart = 1"),
     with(defaults, &Settings::mode, before.mode)},
    {"utf8_byte_order_mark", "\xEF\xBB\xBF" + file_with(1, "Mode = 1"), with(defaults, &Settings::mode, 1)},
    {"keys_in_any_case_spaces_and_tabs",
     lines({"mode=1", "  LOG WHAT\t=\tgsv ", "time between logs   =  01:00:00\t", "HOLDOFF= 20", "waas =1",
            "bluetooth active = 0  "}),
     {1, 0x04, 1, 0, 0, 20, 1, 0}},
    {"lines_in_any_order",
     lines({"Bluetooth Active = 0", "Holdoff = 20", "WAAS = 1", "Time Between Logs = 00:00:30", "Log What = GGA",
            "Mode = 2"}),
     {2, 0x10, 0, 0, 30, 20, 1, 0}},
    {"a_key_on_its_own_keeps_the_rest", "Holdoff = 30", with(before, &Settings::holdoff, 30)},
    {"space_after_mode", file_with(1, "Mode = 1 "), with(defaults, &Settings::mode, 1)},
    {"space_inside_a_number", file_with(4, "Holdoff = 2 0"), defaults},
    {"last_line_beyond_500_bytes", file_with(6, ("Bluetooth Active = " + std::string(400, ' ') + "1").c_str()),
     with(defaults, &Settings::bt, before.bt)},
    // The edits a person makes (each was misread by the reader of fixed
    // positions).
    {"edit_trailing_space_after_holdoff", file_with(4, "Holdoff = 20 "), with(defaults, &Settings::holdoff, 20)},
    {"edit_holdoff_and_waas_lines_swapped",
     lines({"Mode = 0", "Log What = RMC;GGA;GSA", "Time Between Logs = 00:10:00", "WAAS = 1", "Holdoff = 20",
            "Bluetooth Active = 1"}),
     {0, 0x38, 0, 10, 0, 20, 1, 1}},
    {"edit_comment_first_line", "# my settings\r\n" + file_with(0, ""), defaults},
};

// The order must be that of the members of Settings, since the list is positional.
Settings read_settings()
{
    return {mode, log_what, hour_delay, min_delay, sec_delay, static_cast<int>(holdoff), WAAS, BT_active};
}

// Inverse of read_settings. All but holdoff are cut to a byte, so values must lie in 0 to 255 to
// read back unchanged.
void write_settings(const Settings& s)
{
    mode = static_cast<uint8_t>(s.mode);
    log_what = static_cast<uint8_t>(s.log_what);
    hour_delay = static_cast<uint8_t>(s.hour);
    min_delay = static_cast<uint8_t>(s.minute);
    sec_delay = static_cast<uint8_t>(s.second);
    holdoff = s.holdoff;
    WAAS = static_cast<uint8_t>(s.waas);
    BT_active = static_cast<uint8_t>(s.bt);
}

// Input and result of run_log_init: the test sets start_values before the run, and the simulated
// run fills `after` only once Log_init has returned.
Settings start_values;
Settings after;

// Mounts the card as start-up does and runs Log_init with start_values in force.
void run_log_init(const std::string& image)
{
    // Each call is a new start-up; between two calls on the same path only the contents of the
    // card image carry over.
    sim::reset_world();
    std::string error;
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
    // comparisons.
    ASSERT_TRUE(sim::world().card.open_image(image, &error)) << error;
    apptest::run_returning(
        [] {
            Initialize();
            // sd_raw_init reports failure with 0, openroot with a non-zero value. Returning here
            // leaves `after` untouched.
            if (sd_raw_init() == 0 || openroot() != 0)
                return;
            // Set after the board set-up and the mount, directly before Log_init, so that nothing
            // in between can change the values under test.
            write_settings(start_values);
            Log_init();
            after = read_settings();
        },
        60);
    // Reached even if the run fails or times out, because the assertion inside run_returning
    // leaves only that function. The callers inspect the image afterwards, so the simulated card
    // must have let go of it.
    sim::world().card.close_image();
}

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, FileGivesSettings)
{
    apptest::CardImage card(GetParam().name);
    ASSERT_TRUE(card.make());
    ASSERT_TRUE(card.put("GLOGCON.TXT", GetParam().content));
    start_values = before;
    // Values no load can produce in the byte variables: if the run stops before Log_init returns,
    // the comparison fails instead of passing on the result of an earlier case.
    after = Settings{-1, -1, -1, -1, -1, -1, -1, -1};
    run_log_init(card.path());
    EXPECT_EQ(after, GetParam().expected);
    // Loading never writes the file.
    EXPECT_EQ(card.get("GLOGCON.TXT"), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTest, ::testing::ValuesIn(load_cases),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Settings in force on a card without GLOGCON.TXT, and the exact bytes Log_init must then write.
struct SaveCase {
    const char* name;
    Settings settings;
    std::string file;
};

void PrintTo(const SaveCase& c, std::ostream* os)
{
    *os << c.name;
}

// Names are written in the fixed order RMC, GGA, GSA, GSV, VTG, GLL, with the separator belonging
// to each name after RMC. Mask 0x18 therefore becomes ";GGA;GSA", a form the load case
// leading_separator also covers. Holdoff is written without padding, the time with two digits per
// part.
const SaveCase save_cases[] = {
    {"first_start_defaults", defaults, file_with(0, "")},
    {"rmc_off_starts_with_separator", with(defaults, &Settings::log_what, 0x18), file_with(2, "Log What = ;GGA;GSA")},
    {"nothing_selected", with(defaults, &Settings::log_what, 0), file_with(2, "Log What = ")},
    {"two_digit_holdoff", with(defaults, &Settings::holdoff, 12), file_with(4, "Holdoff = 12")},
    {"everything_changed",
     {2, 0x3F, 24, 0, 0, 99, 1, 0},
     "Mode = 2\r\nLog What = RMC;GGA;GSA;GSV;VTG;GLL\r\nTime Between Logs = 24:00:00\r\nHoldoff = 99\r\n"
     "WAAS = 1\r\nBluetooth Active = 0\r\n"},
};

class SaveTest : public ::testing::TestWithParam<SaveCase> {};

// Two start-ups on one card: the first finds no file and creates it, the second has to read that
// file.
TEST_P(SaveTest, MissingFileIsCreatedAndLoadsBack)
{
    apptest::CardImage card(std::string("save_") + GetParam().name);
    ASSERT_TRUE(card.make());
    start_values = GetParam().settings;
    run_log_init(card.path());
    EXPECT_EQ(after, GetParam().settings) << "creating keeps the settings";
    EXPECT_EQ(card.get("GLOGCON.TXT"), GetParam().file);
    // An empty string means the file system check found nothing to report after the file was
    // created.
    EXPECT_EQ(card.fsck_problems(), "");

    // Other values are put in force before the second run, so a field that differs from `before`
    // can only come back from the file.
    start_values = before;
    run_log_init(card.path());
    EXPECT_EQ(after, GetParam().settings) << "the saved file loads back";
}

INSTANTIATE_TEST_SUITE_P(Files, SaveTest, ::testing::ValuesIn(save_cases),
                         [](const ::testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

TEST(DefaultFile, Is109Bytes)
{
    // With line ends the six lines take 10 + 24 + 30 + 13 + 10 + 22 bytes. The load case
    // no_final_line_end relies on this sum: it cuts at 107 to drop just the last CR and LF. A
    // changed default text or key needs both numbers adjusted.
    EXPECT_EQ(file_with(0, "").size(), 109u);
}

}  // namespace
