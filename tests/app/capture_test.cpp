// Sentence capture on NMEA streams played by the simulated receiver.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/capture.h"
#include "app/settings.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "board/console.h"
#include "sim_helpers.h"

namespace {

// Sentences as a SiRF receiver sends them (hhmmss.sss time field).
const std::string rmc_no_time = "$GPRMC,,V,,,,,,,,,,N*53\r\n";
const std::string rmc_void = "$GPRMC,115959.000,V,,,,,,,221226,,,N*4B\r\n";
// The checksum is *6C whatever the time, so it cannot match every sentence built here. The cases
// can use it because the capture does not validate what it receives. hhmmss needs six digits to
// keep the status at index 18.
std::string rmc_fix(const char* hhmmss)
{
    return std::string("$GPRMC,") + hhmmss + ".000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n";
}
// Counting the $ as 0, the V of rmc_void stands at 18. One decimal fewer moves it to 17 here and
// puts a comma at 18.
const std::string rmc_two_decimals_void = "$GPRMC,123457.00,V,4807.03,N,01131.00,E,,,221226,,,N*7A\r\n";
const std::string gga = "$GPGGA,123456.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*5E\r\n";
const std::string gsa = "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n";
const std::string gsv1 = "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74\r\n";
const std::string gsv2 = "$GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00*74\r\n";
const std::string gsv3 = "$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00*4D\r\n";
const std::string vtg_a = "$GPVTG,84.40,T,,M,0.12,N,0.22,K,A*0D\r\n";
const std::string vtg_b = "$GPVTG,91.00,T,,M,0.30,N,0.56,K,A*01\r\n";
const std::string gll = "$GPGLL,4807.0380,N,01131.0000,E,123456.000,A,A*5B\r\n";
const std::string glonass_gsv = "$GLGSV,1,1,01,70,20,100,30*55\r\n";
// The first 20 characters end behind the "48" of the latitude, so the two NULs lie inside a field.
// They are joined as a std::string with a count, since a C string would end at the first one.
const std::string gga_with_nuls = gga.substr(0, 20) + std::string(2, '\0') + gga.substr(20);
const std::string gga_empty = "$GPGGA,,,,,,0,,,,M,,M,,*66\r\n";
// Differs from gga by one second, so a record shows which of the two was taken.
const std::string gga_later = "$GPGGA,123457.000,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,0000*5F\r\n";
const std::string gll_empty = "$GPGLL,,,,,,V,N*64\r\n";
// A SiRF binary frame (start A0 A2, end B0 B3) with a "$" among its bytes.
const std::string binary_frame = std::string("\xA0\xA2\x00\x09\x24\x01\x02\x00\x00\x00\x00\xB0\xB3", 13);
const std::string rmc_without_line_end = "$GPRMC,101010.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C";
const std::string rmc_lowercase = "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6c\r\n";

// One played stream and what must come out of it. log_what selects sentence types by bit: 0x20
// RMC, 0x10 GGA, 0x08 GSA, 0x04 GSV, 0x02 VTG, 0x01 GLL; 0x38 is therefore RMC, GGA and GSA.
struct Case {
    const char* name;
    std::string stream;
    uint8_t log_what;
    // Counts accepted RMC sentences: with 3, the first row passes over 120001 and 120002 and
    // records 120003.
    int32_t holdoff;
    std::string record;
    uint8_t hour, minute, second;  // the clock set from the last accepted RMC
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The record follows the fixed order RMC, GGA, GSA, GSV, VTG, GLL, not the order of arrival; a
// selected sentence that comes before its turn is passed over. In all_types_in_fixed_order the
// first gll, vtg_a and the early gsv1 + gsv2 are lost that way. The sentence that ends a GSV run
// is used up as well: in gsv_run_whole_then_next_vtg vtg_a ends the run, so vtg_b is recorded.
const Case cases[] = {
    {"holdoff_counts_only_accepted_rmc",
     rmc_no_time + rmc_fix("120001") + rmc_void + rmc_no_time + rmc_fix("120002") + rmc_void + rmc_fix("120003") + gga,
     0x20, 3, rmc_fix("120003"), 12, 0, 3},
    {"default_selection_back_to_back", rmc_fix("123456") + vtg_a + gsa + gga + gsa, 0x38, 1,
     rmc_fix("123456") + gga + gsa, 12, 34, 56},
    {"two_decimal_time_accepted_whatever_the_status", rmc_void + rmc_two_decimals_void, 0x20, 1, rmc_two_decimals_void,
     12, 34, 57},
    {"gsv_run_whole_then_next_vtg", rmc_fix("010203") + gsv1 + gsv2 + gsv3 + vtg_a + gll + vtg_b, 0x06, 1,
     gsv1 + gsv2 + gsv3 + vtg_b, 1, 2, 3},
    {"gsv_run_of_one_ends_at_other_type", rmc_fix("010203") + gsv3 + gga + gll, 0x05, 1, gsv3 + gll, 1, 2, 3},
    {"talker_not_compared_for_gsv", rmc_fix("010203") + glonass_gsv + gga, 0x04, 1, glonass_gsv, 1, 2, 3},
    {"rmc_not_selected_still_waits_for_fix", gga + rmc_void + rmc_fix("235958") + gll + gga, 0x10, 1, gga, 23, 59, 58},
    {"all_types_in_fixed_order",
     rmc_fix("000010") + gll + vtg_a + gsv1 + gsv2 + gga + gsa + gsv1 + gsv2 + gsv3 + gll + vtg_b + gll, 0x3F, 1,
     rmc_fix("000010") + gga + gsa + gsv1 + gsv2 + gsv3 + vtg_b + gll, 0, 0, 10},
    {"high_bits_ignored", rmc_fix("000010") + gsa, 0xC8, 1, gsa, 0, 0, 10},
    {"no_type_selected_gives_empty_record", rmc_fix("000010"), 0x00, 1, "", 0, 0, 10},
    // Bad input from the receiver: nothing is validated, so what passes the
    // few fixed-place tests goes into the record as received.
    {"nul_bytes_kept_inside_a_sentence", rmc_fix("101010") + std::string(3, '\0') + gga_with_nuls, 0x30, 1,
     rmc_fix("101010") + gga_with_nuls, 10, 10, 10},
    {"binary_frame_with_a_dollar_skipped", rmc_fix("101010") + binary_frame + gga + binary_frame + gll, 0x31, 1,
     rmc_fix("101010") + gga + gll, 10, 10, 10},
    {"rmc_without_line_end_runs_into_the_next", rmc_without_line_end + rmc_fix("101011") + gga, 0x20, 1,
     rmc_without_line_end + rmc_fix("101011"), 10, 10, 10},
    {"overlong_rmc_skipped", "$GPRMC,101010.000,A," + std::string(600, '9') + "\r\n" + rmc_fix("101011"), 0x20, 1,
     rmc_fix("101011"), 10, 10, 11},
    {"lowercase_checksum_kept", rmc_lowercase + gga, 0x30, 1, rmc_lowercase + gga, 12, 34, 56},
    {"empty_fields_accepted", rmc_fix("101010") + gga_empty + gll_empty, 0x31, 1,
     rmc_fix("101010") + gga_empty + gll_empty, 10, 10, 10},
    {"short_fragment_swallows_the_next_dollar", rmc_fix("101010") + "$GP\n" + gga + gga_later, 0x30, 1,
     rmc_fix("101010") + gga_later, 10, 10, 10},
};

// What the capture leaves behind, read inside the firmware's own run.
struct Seen {
    std::string record;
    // Stays -1 until get_GPS has returned, which is how the recorded cases recognise a capture
    // that is still waiting.
    int32_t size = -1;
    // Starts at a value other than the expected 0, so a run that stops before the copy fails the
    // check.
    uint8_t port = 0xFF;
    uint8_t hour = 0, minute = 0, second = 0;
    bool zero_after = false;
};
// capture_once takes no arguments and returns nothing: the case goes in through current and the
// results come back through seen. Both are set anew before each run that uses it, or results of
// the previous test could pass for new ones.
Seen seen;
Case current;

// Sets up the firmware, makes one capture and copies the results out before it returns. The
// selection and holdoff are set before get_GPS, which works from them.
void capture_once()
{
    Initialize();
    setup_uart0(4800, 0);
    log_what = current.log_what;
    holdoff = current.holdoff;
    // With 0 no WAAS command goes to the receiver; CaptureWaas covers the other value.
    set_WAAS = 0;
    GPS_on();
    get_GPS(1);
    seen.size = stringSize;
    // A negative stringSize cast to size_t would become a huge length, so it counts as 0 here,
    // while seen.size keeps the raw value for the test to compare. Assigning with a length also
    // keeps NUL bytes inside the record.
    seen.record.assign(GPS_short, static_cast<size_t>(stringSize < 0 ? 0 : stringSize));
    seen.zero_after = true;
    // Checks the whole unused rest of the buffer; a record that fills it exactly leaves nothing to
    // check and passes.
    for (int i = stringSize; i < record_size; ++i)
        seen.zero_after = seen.zero_after && GPS_short[i] == 0;
    seen.port = port;
    rtc_get_time(&seen.hour, &seen.minute, &seen.second);
}

class CaptureTest : public ::testing::TestWithParam<Case> {};

TEST_P(CaptureTest, RecordAndClock)
{
    current = GetParam();
    seen = Seen{};
    sim::reset_world();
    sim::world().gps.set_stream(current.stream, false);
    apptest::run_returning(capture_once, 30);
    EXPECT_EQ(seen.record, current.record);
    // Compared apart from the text, because the copy hides a negative size.
    EXPECT_EQ(seen.size, static_cast<int32_t>(current.record.size()));
    EXPECT_TRUE(seen.zero_after);
    EXPECT_EQ(seen.port, 0);
    EXPECT_EQ(seen.hour, current.hour);
    EXPECT_EQ(seen.minute, current.minute);
    // The clock runs on while the rest of the record comes in.
    EXPECT_GE(seen.second, current.second);
    // For an RMC of 12:00:03 the clock may read 3 to 5 seconds. The minute must not roll over
    // before it is read, so a case at 23:59:58 has two seconds at most for the rest of its record.
    EXPECT_LE(seen.second, current.second + 2);
}

// The case name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, CaptureTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A long GSV run overflows the 500 bytes: the record keeps the sentences
// that fit whole and the capture ends there.
TEST(CaptureOverflow, RecordStopsAtTheLastWholeSentence)
{
    std::string gsv_run;
    for (int i = 0; i < 3; ++i)
        gsv_run += gsv1 + gsv2;
    // The empty name and record are not used: this test builds its own expected text and does not
    // compare the clock.
    current = Case{"", rmc_fix("101010") + gga + gsa + gsv_run + gsv3 + vtg_a + gll, 0x3F, 1, "", 10, 10, 10};
    std::string expected = rmc_fix("101010") + gga + gsa;
    // RMC, GGA and GSA take 71 + 77 + 49 = 197 bytes and a full GSV takes 70. Four of them reach
    // 477; a fifth would make 547, over 500. The loop stops at the first that does not fit, so a
    // shorter one behind it is not pulled in.
    for (const std::string& s : {gsv1, gsv2, gsv1, gsv2, gsv1, gsv2, gsv3}) {
        if (expected.size() + s.size() > static_cast<size_t>(record_size))
            break;
        expected += s;
    }
    // Guards the test itself: if record_size grew to hold all 674 bytes, nothing would overflow
    // and the comparison would prove little.
    ASSERT_LT(expected.size(), (rmc_fix("101010") + gga + gsa + gsv_run + gsv3).size()) << "the stream must overflow";
    seen = Seen{};
    sim::reset_world();
    sim::world().gps.set_stream(current.stream, false);
    apptest::run_returning(capture_once, 30);
    EXPECT_EQ(seen.record, expected);
    EXPECT_LE(seen.size, record_size);
    EXPECT_TRUE(seen.zero_after);
}

TEST(CaptureOverflow, SentenceWithoutLineEndIsDropped)
{
    // 618 characters without a line feed, more than the record buffer could hold even when empty.
    const std::string broken = "$GPGGA,123456.000," + std::string(600, '7');
    current = Case{"", rmc_fix("101010") + broken, 0x30, 1, "", 10, 10, 10};
    seen = Seen{};
    sim::reset_world();
    sim::world().gps.set_stream(current.stream, false);
    apptest::run_returning(capture_once, 30);
    EXPECT_EQ(seen.record, rmc_fix("101010"));
    EXPECT_TRUE(seen.zero_after);
}

TEST(CaptureWaas, CommandGoesOutOnceBeforeTheHoldoff)
{
    struct Row {
        uint8_t set_waas;
        std::string received;
    };
    const Row rows[] = {{1, "$PSRF151,01*0F\r\n"}, {0, ""}};
    for (const Row& row : rows) {
        // Static, so the lambda can use them without a capture list.
        static uint8_t request;
        static uint8_t after;
        request = row.set_waas;
        sim::reset_world();
        sim::world().gps.set_stream(rmc_fix("101010") + rmc_fix("101011"), false);
        apptest::run_returning(
            [] {
                Initialize();
                setup_uart0(4800, 0);
                log_what = 0x20;
                holdoff = 1;
                set_WAAS = request;
                GPS_on();
                get_GPS(0);
                after = set_WAAS;
            },
            30);
        // Comparing everything the receiver got shows that the command went out once and that
        // nothing else was sent.
        EXPECT_EQ(sim::world().gps.received(), row.received);
        // The request is used up: 1 goes in and 0 is left, and the second row shows that 0 sends
        // nothing.
        EXPECT_EQ(after, 0);
    }
}

// Real receiver captures with bad input, each with the record it gives.
struct RecordedCase {
    const char* name;
    const char* file;
    uint8_t log_what;
    int32_t holdoff;
    const char* record;  // nullptr: the capture never returns
};

void PrintTo(const RecordedCase& c, std::ostream* os)
{
    *os << c.name;
}

// A sentence runs to its line feed, whatever lies between. In cut_gga_glued_to_gll the first line
// counts as GGA although a GLL is glued to it, so the GLL part of the record comes from the next
// line.
const RecordedCase recorded_cases[] = {
    // An RMB sentence passes the RMC tests ("G" at 1, "R" at 3); with two
    // decimals in the time the status is not at 18, so V is accepted too,
    // and the lowercase checksum stays as sent.
    {"lowercase_checksums_rmb_counts_as_rmc", "magellan-ec10.log", 0x20, 2, "$GPRMC,205150.00,V,,,,,,,,,,,V*4a\n"},
    {"empty_fields_until_the_fix", "telit-he910.log", 0x31, 1,
     "$GPRMC,105153.71,A,5050.4122,N,00420.8266,E,0.14,303.60,120319,,,A*59\n"
     "$GPGGA,105153.408,5050.4122,N,00420.8265,E,1,04,2.25,109.0,M,,M,,0000*7E\n"
     "$GPGLL,5050.4122,N,00420.8265,E,105153.408,A,A*5C\n"},
    {"truncated_rmc_taken_as_sent", "gp-320fw-2019-04-07-coldboot.log", 0x30, 1,
     "$GPRMC,000344.03,A,4808.9992,N,4,02.3*05\r\n"
     "$GPGGA,000345.03,4808.9993,N,01135.0798,E,1,04,01.4,00459.9,M,0046.2,M,,*53\r\n"},
    {"glued_sentences_taken_whole", "gp-320fw-2019-04-07-coldboot.log", 0x07, 3,
     "$GPGSV,3,2,12,193,33,090,,31,25,090,,09,58,270,*71\r\n$GPVTG,,T,,M,,N,,K,N*2C\r\n"
     "$GPGLL,0000.0000,N,00000.0000,E,000418.00,V,N19.00,0000.0000,N,00000.0000,E,0,00,0.0,,M,,M,,*51\r\n"},
    {"cut_gga_glued_to_gll", "triton400.log", 0x11, 1,
     "$GPGGA,030130$GPGLL,2638.1728,N,08011.3893,W,030131.000,A,A*41\n"
     "$GPGLL,2638.1750,N,08011.3902,W,030132.000,A,A*44\n"},
    {"console_garbage_between", "et-332.log", 0x0A, 2,
     "$GPGSA,A,3,26,15,21,27,24,09,18,05,29,,,,1.9,1.3,1.4*33\n$GPVTG,115.18,T,,M,0.09,N,0.2,K*67\n"},
    // Binary frames only, with thousands of NUL bytes: no sentence, the
    // capture waits for ever; all RMC void: the same.
    {"binary_protocol_never_gives_a_record", "bu303b-nofix.log", 0x3F, 1, nullptr},
    {"no_fix_never_gives_a_record", "tn200.log", 0x20, 1, nullptr},
};

// A fixture of its own, since a TestWithParam class has one parameter type.
class CaptureRecordedBad : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(CaptureRecordedBad, RecordAsSent)
{
    const RecordedCase& c = GetParam();
    const std::string path = std::string(WAYFARIX_SHARED_NMEA) + "/" + c.file;
    // Without the capture files the test is skipped, not failed.
    if (!std::ifstream(path))
        GTEST_SKIP() << "no recorded NMEA captures";
    seen = Seen{};
    sim::reset_world();
    std::string error;
    ASSERT_TRUE(sim::world().gps.load(path, false, &error)) << error;
    // Only log_what and holdoff reach the firmware; the stream was loaded from the file above.
    current = Case{"", "", c.log_what, c.holdoff, "", 0, 0, 0};
    // The whole capture file plays within 200 s at 4800 baud.
    const sim::RunResult r = sim::run_call(capture_once, sim::seconds(200));
    if (c.record == nullptr) {
        // The run must end at its time limit; a fault or a return would also leave no record but
        // is a different result.
        EXPECT_EQ(r.end, sim::RunEnd::until_reached) << r.fault;
        EXPECT_EQ(seen.size, -1) << "the capture returned";
        return;
    }
    // Stops here if the capture did not return, as seen would then still hold its starting values.
    ASSERT_EQ(r.end, sim::RunEnd::returned) << r.fault;
    EXPECT_EQ(seen.record, c.record);
    EXPECT_TRUE(seen.zero_after);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureRecordedBad, ::testing::ValuesIn(recorded_cases),
                         [](const ::testing::TestParamInfo<RecordedCase>& i) { return std::string(i.param.name); });

// A real receiver capture (SiRF-III, CR LF, all six types, fix throughout):
// the record holds the six types in their order, as whole sentences.
TEST(CaptureRecorded, RealStreamGivesAllTypesInOrder)
{
    const std::string path = std::string(WAYFARIX_SHARED_NMEA) + "/nd-1005.log";
    if (!std::ifstream(path))
        GTEST_SKIP() << "no recorded NMEA captures";
    seen = Seen{};
    sim::reset_world();
    std::string error;
    ASSERT_TRUE(sim::world().gps.load(path, true, &error)) << error;
    current = Case{"", "", 0x3F, 3, "", 0, 0, 0};
    apptest::run_returning(capture_once, 120);
    // Must stop the test on an empty record, because back() below needs at least one character.
    ASSERT_GT(seen.size, 0);
    size_t at = 0;
    // Each search starts where the previous type was found, so a type that occurs only before its
    // predecessor counts as missing.
    for (const char* type : {"RMC,", "GGA,", "GSA,", "GSV,", "VTG,", "GLL,"}) {
        const size_t found = seen.record.find(type, at);
        ASSERT_NE(found, std::string::npos) << type;
        at = found;
    }
    // rfind with position 0 can match only at the very start, so this tests the prefix.
    EXPECT_EQ(seen.record.rfind("$GPRMC", 0), 0u);
    EXPECT_EQ(seen.record.back(), '\n');
    // The opening RMC has no line feed before it, so a match here could only be a second one.
    EXPECT_EQ(seen.record.find(std::string("\n") + "$GPRMC"), std::string::npos) << "one RMC only";
}

}  // namespace
