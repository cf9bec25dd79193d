// RMC sentences read one byte at a time, so the caller hands over its
// buffers as they are, never a copy: "$", the address field ending in RMC,
// field 1 the time hhmmss (fraction passed over), field 2 the status, field
// 9 the date ddmmyy, "*" and two hexadecimal digits of the XOR of every
// byte between "$" and "*".
#include "app/gps_time.h"

#include "storage/fat16_date.h"

namespace {

constexpr uint8_t time_field = 1;
constexpr uint8_t status_field = 2;
constexpr uint8_t date_field = 9;
constexpr uint8_t address_size = 5;
constexpr uint8_t digits = 6;

enum scan_state : uint8_t { outside, in_fields, checksum_high, checksum_low };

struct rmc_scan {
    uint8_t state;
    uint8_t field;
    uint8_t pos;  // in the field
    uint8_t sum;
    uint8_t given;
    uint8_t good;  // 0 once the sentence is known not to give a time
    uint8_t status_a;
    uint8_t time[digits];
    uint8_t date[digits];
};

rmc_scan scan = {};

uint8_t hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    return 0xFF;
}

uint8_t pair(const uint8_t* d)
{
    return static_cast<uint8_t>(d[0] * 10 + d[1]);
}

// One character of a field (not a comma).
void take(uint8_t c)
{
    const uint8_t pos = scan.pos++;
    const bool digit = c >= '0' && c <= '9';
    switch (scan.field) {
        case 0:
            if (pos >= address_size || (pos >= 2 && c != "RMC"[pos - 2]))
                scan.good = 0;
            break;
        case time_field:
            if (pos < digits) {
                scan.good = digit ? scan.good : 0;
                scan.time[pos] = static_cast<uint8_t>(c - '0');
            }
            break;
        case status_field:
            scan.status_a = pos == 0 && c == 'A';
            break;
        case date_field:
            scan.good = digit && pos < digits ? scan.good : 0;
            if (pos < digits)
                scan.date[pos] = static_cast<uint8_t>(c - '0');
            break;
        default:
            break;
    }
}

// The field that ends at a comma or "*" had all it needs.
void end_field()
{
    if ((scan.field == 0 && scan.pos != address_size) || (scan.field == time_field && scan.pos < digits) ||
        (scan.field == date_field && scan.pos != digits))
        scan.good = 0;
}

void use_sentence()
{
    const uint8_t hour = pair(scan.time);
    const uint8_t minute = pair(scan.time + 2);
    uint8_t second = pair(scan.time + 4);
    const uint8_t day = pair(scan.date);
    const uint8_t month = pair(scan.date + 2);
    const uint8_t year = pair(scan.date + 4);
    if (hour > 23 || minute > 59 || second > 60 || day < 1 || day > 31 || month < 1 || month > 12)
        return;
    if (second == 60)
        second = 59;  // a leap second
    fat16_stamp_date = fat16_date(static_cast<uint16_t>(2000 + year), month, day);
    fat16_stamp_time = fat16_time(hour, minute, second);
}

void scan_byte(uint8_t c)
{
    if (c == '$') {
        scan = {};
        scan.state = in_fields;
        scan.good = 1;
        return;
    }
    switch (scan.state) {
        case in_fields:
            if (c == '*') {
                end_field();
                scan.state = checksum_high;
            } else if (c == '\r' || c == '\n') {
                scan.state = outside;
            } else {
                scan.sum ^= c;
                if (c == ',') {
                    end_field();
                    ++scan.field;
                    scan.pos = 0;
                } else {
                    take(c);
                }
            }
            break;
        case checksum_high:
            scan.given = static_cast<uint8_t>(hex_value(c) << 4);
            scan.good = hex_value(c) < 16 ? scan.good : 0;
            scan.state = checksum_low;
            break;
        case checksum_low:
            scan.state = outside;
            if (scan.good != 0 && scan.status_a != 0 && scan.field > date_field && hex_value(c) < 16 &&
                (scan.given | hex_value(c)) == scan.sum)
                use_sentence();
            break;
        default:
            break;
    }
    // A sentence that cannot give the time is passed over up to the next "$".
    if (scan.good == 0)
        scan.state = outside;
}

}  // namespace

void gps_time_scan(const uint8_t* bytes, uint16_t n)
{
    // The first time known dates the creation of the file being written,
    // so the bytes after its sentence wait for the next call to count.
    const bool known = fat16_stamp_date != fat16_unknown_date || fat16_stamp_time != fat16_unknown_time;
    for (uint16_t i = 0; i < n; ++i) {
        // Outside a sentence only a "$" counts; most bytes go by here.
        while (scan.state == outside && i < n - 1 && bytes[i] != '$')
            ++i;
        scan_byte(bytes[i]);
        if (!known && (fat16_stamp_date != fat16_unknown_date || fat16_stamp_time != fat16_unknown_time))
            return;
    }
}
