/*
 * Finds when a log was last written to by its own GPS time and stamps a file with such a time.
 * last_fix_time cuts the file into lines and passes each to rmc_fix_time, which checks the
 * sentence and converts its UTC date and time to seconds since 1970. The output value is written
 * for accepted sentences alone, so the last good one stands whatever follows it. set_modified
 * takes seconds on the same scale.
 */
#include "log_date.h"

#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <sys/utime.h>
#else
#include <utime.h>
#endif

#include <cstdio>
#include <vector>

namespace fetch {

namespace {

// Days from 1970-01-01 to the given date of the Gregorian calendar.
long long days_from_civil(int y, int m, int d)
{
    // Counting years from March puts the leap day at the end. For 2000-03-01 era is 5 and doe is
    // 0, giving 5 * 146097 - 719468 = 11017 days.
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // The division yields the days before the month, counted from March: 0 for March, 155 / 5 = 31
    // for April.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<long long>(era) * 146097 + doe - 719468;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool two_digits(const std::string& s, size_t at, int* v)
{
    // The length is tested first, so an empty or short field is refused instead of being read past
    // its end.
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
        return false;
    *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

}  // namespace

bool rmc_fix_time(const std::string& sentence, long long* seconds)
{
    // Positions 1 and 2, the talker, may hold anything. The size test also keeps compare's start
    // inside the string.
    if (sentence.size() < 7 || sentence[0] != '$' || sentence.compare(3, 4, "RMC,") != 0)
        return false;
    const size_t star = sentence.find('*');
    if (star == std::string::npos || star + 3 > sentence.size())
        return false;
    // The NMEA checksum is the XOR of all characters between '$' and '*', both excluded.
    int sum = 0;
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(sentence[i]);
    const int hi = hex_digit(sentence[star + 1]), lo = hex_digit(sentence[star + 2]);
    if (hi < 0 || lo < 0 || hi * 16 + lo != sum)
        return false;
    std::vector<std::string> fields;
    size_t from = 0;
    // Empty fields are kept, so that positions stay fixed when the receiver leaves a value out.
    // The last field ends at the star, not at a comma, and is added after the loop.
    for (size_t at; (at = sentence.find(',', from)) != std::string::npos && at < star; from = at + 1)
        fields.push_back(sentence.substr(from, at - from));
    fields.push_back(sentence.substr(from, star - from));
    // $xxRMC,time,status,lat,N,lon,E,speed,course,date,...
    if (fields.size() < 10 || fields[2] != "A")
        return false;
    int hh = 0, mm = 0, ss = 0, day = 0, month = 0, year = 0;
    // Time is hhmmss and date ddmmyy: "123519.00" and "230394" give 12:35:19 on 23 March 1994.
    // Fractions of a second are ignored.
    if (!two_digits(fields[1], 0, &hh) || !two_digits(fields[1], 2, &mm) || !two_digits(fields[1], 4, &ss) ||
        !two_digits(fields[9], 0, &day) || !two_digits(fields[9], 2, &month) || !two_digits(fields[9], 4, &year))
        return false;
    // Second 60 admits a leap second, which then counts as the first second of the next minute.
    if (hh > 23 || mm > 59 || ss > 60 || day < 1 || day > 31 || month < 1 || month > 12)
        return false;
    // Two-digit years: receivers of this kind date from 1980 on.
    const int full_year = year < 80 ? 2000 + year : 1900 + year;
    *seconds = days_from_civil(full_year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
    return true;
}

bool last_fix_time(const std::string& path, long long* seconds)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bool found = false;
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        // A '$' starts the line afresh, so debris from a sentence cut short does not spoil the
        // next one.
        if (c == '$')
            line.clear();
        if (c == '\r' || c == '\n') {
            // The call stands left of the || so that it runs even after a find; the other way
            // round, the first fix would win instead of the last.
            found = rmc_fix_time(line, seconds) || found;
            line.clear();
            continue;
        }
        // The cap bounds the memory used on a file without line ends.
        if (line.size() < 200)
            line += static_cast<char>(c);
    }
    // The file may end without a line end, so what remains is tried as a sentence too.
    found = rmc_fix_time(line, seconds) || found;
    std::fclose(f);
    return found;
}

bool set_modified(const std::string& path, long long seconds)
{
#ifdef _WIN32
    struct _utimbuf t {};
    t.actime = static_cast<time_t>(seconds);
    t.modtime = static_cast<time_t>(seconds);
    return _utime(path.c_str(), &t) == 0;
#else
    struct utimbuf t {};
    t.actime = static_cast<time_t>(seconds);
    t.modtime = static_cast<time_t>(seconds);
    return utime(path.c_str(), &t) == 0;
#endif
}

}  // namespace fetch
