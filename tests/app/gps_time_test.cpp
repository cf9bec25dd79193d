// The receiver's time for the files' dates, read from the stream as the
// logging loop hands it over.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/gps_time.h"
#include "storage/fat16_date.h"

namespace {

// Feeds receiver sentences to gps_time_scan and compares the date and time it leaves in
// fat16_stamp_date and fat16_stamp_time, packed as FAT directory entries hold them. nmea frames a
// body with a matching checksum, so a sentence built with it can be refused only for its fields.
// Each row of scan_cases lists the pieces of a stream, one call per piece, and the stamp expected
// after the last. The scanner keeps its state between calls, so the test brings it to a known
// start first.
std::string nmea(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    // The bytes are XORed as unsigned, so the sum stays within FF and prints as two digits; with
    // the line end and the terminator the tail takes six bytes.
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

const std::string fix = nmea("GPRMC,103006.000,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A");
// The two-digit year 99 has to come out as 2099.
const std::string later = nmea("GPRMC,235959.000,A,5231.2019,N,01324.3031,E,9.70,45.00,311299,,,A");
const std::string gga = nmea("GPGGA,103006.000,5231.2000,N,01324.3000,E,1,08,0.9,45.0,M,46.9,M,,0000");

struct Stamp {
    uint16_t date, time;
    bool operator==(const Stamp& o) const { return date == o.date && time == o.time; }
};

// Unpacks the FAT fields for failure messages. Seconds are held in units of two, so 23:59:59 is
// stored as 29 and printed as 58.
std::ostream& operator<<(std::ostream& os, const Stamp& s)
{
    return os << (1980 + (s.date >> 9)) << "-" << ((s.date >> 5) & 15) << "-" << (s.date & 31) << " " << (s.time >> 11)
              << ":" << ((s.time >> 5) & 63) << ":" << 2 * (s.time & 31);
}

const Stamp unknown{fat16_date(1980, 1, 1), 0};
const Stamp at_fix{fat16_date(2024, 5, 14), fat16_time(10, 30, 6)};
const Stamp at_later{fat16_date(2099, 12, 31), fat16_time(23, 59, 59)};

struct ScanCase {
    const char* name;
    std::vector<std::string> pieces;  // handed over one call each, in order
    Stamp expected;
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string with_status(char status)
{
    return nmea(std::string("GPRMC,103006.000,") + status + ",5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A");
}

// Namespace-scope objects are initialised in order of definition, so this table must stay below
// fix and later. fix ends in *53 and a line end: dropping three characters leaves *5, which makes
// checksum_wrong end in *500, and dropping five removes the checksum altogether.
const ScanCase scan_cases[] = {
    {"one_fix", {gga + fix + gga}, at_fix},
    {"no_fix_status_v", {with_status('V')}, unknown},
    {"status_empty", {nmea("GPRMC,103006.000,,,,,,,,140524,,,N")}, unknown},
    {"checksum_wrong", {fix.substr(0, fix.size() - 3) + "00\r\n"}, unknown},
    {"checksum_lower_case",
     {"$GPRMC,103008.000,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A*5d\r\n"},
     {fat16_date(2024, 5, 14), fat16_time(10, 30, 8)}},
    {"no_checksum", {fix.substr(0, fix.size() - 5) + "\r\n"}, unknown},
    {"cut_between_calls", {fix.substr(0, 10), fix.substr(10, 30), fix.substr(40)}, at_fix},
    {"cut_in_the_checksum", {fix.substr(0, fix.size() - 3), fix.substr(fix.size() - 3)}, at_fix},
    {"other_talker", {nmea("GNRMC,103006.00,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A")}, at_fix},
    {"time_without_fraction", {nmea("GPRMC,103006,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A")}, at_fix},
    {"no_date", {nmea("GPRMC,103006.000,A,5231.2000,N,01324.3000,E,9.70,45.00,,,,A")}, unknown},
    {"short_date", {nmea("GPRMC,103006.000,A,5231.2000,N,01324.3000,E,9.70,45.00,14052,,,A")}, unknown},
    {"month_13", {nmea("GPRMC,103006.000,A,5231.2000,N,01324.3000,E,9.70,45.00,141324,,,A")}, unknown},
    {"hour_24", {nmea("GPRMC,243006.000,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A")}, unknown},
    {"letters_in_the_time", {nmea("GPRMC,10300x.000,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A")}, unknown},
    {"leap_second",
     {nmea("GPRMC,235960.000,A,5231.2000,N,01324.3000,E,9.70,45.00,311216,,,A")},
     {fat16_date(2016, 12, 31), fat16_time(23, 59, 59)}},
    {"other_sentence_alone", {gga}, unknown},
    {"rmc_longer_address", {nmea("GPRMCX,103006.000,A,5231.2000,N,01324.3000,E,9.70,45.00,140524,,,A")}, unknown},
    {"bytes_lost_in_the_middle", {fix.substr(0, 30) + fix.substr(34)}, unknown},
    {"a_dollar_restarts", {fix.substr(0, 30) + fix}, at_fix},
    {"latest_once_known", {fix, later}, at_later},
    // The first fix ends its call: the file is created at the first time.
    {"first_fix_ends_its_call", {fix + later}, at_fix},
    {"then_latest", {fix + later, gga}, at_fix},
    {"then_latest_in_the_next_call", {fix + later, later}, at_later},
};

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, StampAfterTheStream)
{
    // The scanner starts outside a sentence, as after power-up.
    const uint8_t end_any[] = {'\n'};
    gps_time_scan(end_any, 1);
    // A stamp left by the case before would change the result: once a time is known, a call no
    // longer stops at its first fix, and a row expecting unknown would see the old value.
    fat16_stamp_date = unknown.date;
    fat16_stamp_time = unknown.time;
    for (const std::string& piece : GetParam().pieces)
        gps_time_scan(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint16_t>(piece.size()));
    EXPECT_EQ((Stamp{fat16_stamp_date, fat16_stamp_time}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, Scan, ::testing::ValuesIn(scan_cases),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

}  // namespace
