// NMEA sentence capture.
//
// Sentences are told apart only by characters at fixed places: an RMC
// candidate by "G" at 1 and "R" at 3, rejected when its time field is
// empty (a comma at 7) or its status at 18 is "V"; other types by the last
// two letters of the address field. Fields and checksums are not checked.
// What the GPS port buffered while nobody read it (during a card write or
// the WAAS pause the receive FIFO overruns) is thrown away before the
// search starts, so a sentence with bytes lost in the middle never reaches
// the record.
// The record never grows past its 500 bytes: a sentence that does not fit
// whole is dropped and ends the capture, so the record always holds whole
// sentences.
#include "app/capture.h"

#include <cstring>

#include "app/gps_time.h"
#include "app/settings.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "board/console.h"

int32_t stringSize = 500;
uint8_t set_WAAS = 0;
uint8_t capture_link_up = 0;
uint8_t capture_given_up = 0;

namespace {

// Ticks of the clock's seconds the capture may still take once the link is
// up: its holdoff's RMC sentences (one a second) and 2 s more, counted in
// whole seconds (the first tick may come at once, hence one tick more).
int32_t link_seconds_left = 0;
uint8_t link_last_second = 0;

uint8_t clock_second()
{
    uint8_t hour = 0, minute = 0, second = 0;
    rtc_get_time(&hour, &minute, &second);
    return second;
}

void note_link()
{
    capture_link_up = 1;
    link_seconds_left = (holdoff < 1 ? 1 : holdoff) + 3;
    link_last_second = clock_second();
}

// Counts the clock's seconds since the link came up; true when the
// capture has had its time.
bool link_time_is_up()
{
    const uint8_t second = clock_second();
    if (second != link_last_second) {
        link_last_second = second;
        --link_seconds_left;
    }
    return link_seconds_left <= 0;
}

constexpr int header_size = 6;  // "$" and the five letters of the address field

// The next byte from the GPS port. While none is there the core idles (the
// port's receive interrupt and the radio-connected input wake it). A radio
// link that comes up while it waits gives the capture the holdoff plus 2 s
// of the clock to complete its record (the core no longer idles: the clock
// is watched); when that runs out the capture gives up: from then on every
// byte reads as "$" at once, so each wait runs out and the searches end.
char next_char()
{
    while (capture_given_up == 0) {
        if (capture_link_up != 0 && link_time_is_up()) {
            capture_given_up = 1;
            break;
        }
        if (uart0_rx_ready() != 0)
            return static_cast<char>(uart0_read());
        if (capture_link_up == 0) {
            if (read_input(PIN_RADIO_CONNECTED) != 0)
                note_link();
            else
                board_idle();
        }
    }
    return '$';
}

void wait_for_dollar()
{
    while (next_char() != '$') {
    }
}

// Reads the sentence from position from on, up to and including its line
// feed, into the record. Returns the length, or -1 when it would not fit.
int read_to_line_end(int from)
{
    for (int i = from; i < record_size; ++i) {
        const char c = next_char();
        GPS_short[i] = c;
        if (c == '\n')
            return i + 1;
    }
    return -1;
}

// Waits for the next acceptable RMC sentence and stores it at position 0.
// Returns its length.
int find_rmc()
{
    while (capture_given_up == 0) {
        wait_for_dollar();
        GPS_short[0] = '$';
        for (int i = 1; i <= 3; ++i)
            GPS_short[i] = next_char();
        if (GPS_short[3] != 'R' || GPS_short[1] != 'G')
            continue;
        for (int i = 4; i <= 7; ++i)
            GPS_short[i] = next_char();
        if (GPS_short[7] == ',')
            continue;
        int len = -1;
        for (int i = 8; i < record_size; ++i) {
            const char c = next_char();
            GPS_short[i] = c;
            if (i == 18 && c == 'V')
                break;
            if (c == '\n') {
                len = i + 1;
                break;
            }
        }
        if (len > 0)
            return len;
    }
    return 0;
}

void read_header(char* header)
{
    wait_for_dollar();
    header[0] = '$';
    for (int i = 1; i < header_size; ++i)
        header[i] = next_char();
}

bool header_is(const char* header, char a, char b)
{
    return header[4] == a && header[5] == b;
}

// Appends the sentence whose header has just been read. false (and the
// record as it was) when the whole sentence does not fit.
bool append_sentence(const char* header, int& len)
{
    if (len + header_size > record_size)
        return false;
    std::memcpy(GPS_short + len, header, header_size);
    const int end = read_to_line_end(len + header_size);
    if (end < 0) {
        std::memset(GPS_short + len, 0, static_cast<size_t>(record_size - len));
        return false;
    }
    len = end;
    return true;
}

bool append_next(char a, char b, int& len)
{
    char header[header_size];
    do {
        read_header(header);
        if (capture_given_up != 0)
            return false;
    } while (!header_is(header, a, b));
    return append_sentence(header, len);
}

// The first GSV sentence and all that follow it directly. The header that
// ends the run is not part of the record; its sentence is not offered on.
bool append_gsv_run(int& len)
{
    if (!append_next('S', 'V', len))
        return false;
    char header[header_size];
    for (;;) {
        read_header(header);
        if (!header_is(header, 'S', 'V'))
            return true;
        if (!append_sentence(header, len))
            return false;
    }
}

uint8_t pair_value(int i)
{
    return static_cast<uint8_t>(GPS_short[i] * 10 + GPS_short[i + 1] - 16);
}

}  // namespace

void set_time()
{
    rtc_set_time(pair_value(7), pair_value(9), pair_value(11));
}

void get_GPS(uint8_t time)
{
    // A wake-up powers every peripheral; the capture needs only the logger's.
    set_peripheral_power(PCONP_USED);
    port = 0;
    stat0_on();
    std::memset(GPS_short, 0, sizeof GPS_short);
    capture_link_up = 0;
    capture_given_up = 0;

    // Sending reads the port's line status, and with it clears the overrun
    // flag: the flag is looked at before the command goes out.
    bool overran = false;
    if (set_WAAS == 1) {
        busy_wait(5000000);
        overran = uart0_overrun() != 0;
        qprintf("$PSRF151,01*0F", 0);
        put_char('\r');
        put_char('\n');
        set_WAAS = 0;
    }
    // Only a FIFO that overran holds a sentence with bytes missing; what
    // it holds otherwise is the start of the stream as sent.
    if (overran || uart0_overrun() != 0)
        uart0_clear_rx_fifo();
    gps_wake_on();
    link_wake(1);

    // The wait for a fix; at least one RMC sentence is always waited for,
    // so the record and the clock never come from an empty buffer.
    int len = 0;
    const int32_t wanted = holdoff < 1 ? 1 : holdoff;
    for (int32_t n = 0; n < wanted; ++n)
        len = find_rmc();
    if (capture_given_up != 0) {
        std::memset(GPS_short, 0, sizeof GPS_short);
        stringSize = 0;
        link_wake(0);
        gps_wake_off();
        stat0_off();
        return;
    }

    if (time == 1)
        set_time();
    // The same sentence dates the log.
    gps_time_scan(reinterpret_cast<const uint8_t*>(GPS_short), static_cast<uint16_t>(len));

    if ((log_what & 0x20) == 0) {
        std::memset(GPS_short, 0, sizeof GPS_short);
        len = 0;
    }

    bool room = true;
    if (room && (log_what & 0x10) != 0)
        room = append_next('G', 'A', len);
    if (room && (log_what & 0x08) != 0)
        room = append_next('S', 'A', len);
    if (room && (log_what & 0x04) != 0)
        room = append_gsv_run(len);
    if (room && (log_what & 0x02) != 0)
        room = append_next('T', 'G', len);
    if (room && (log_what & 0x01) != 0)
        append_next('L', 'L', len);

    // Whatever a rejected candidate left behind the record is cleared; a
    // record the capture gave up on is no record.
    if (capture_given_up != 0)
        len = 0;
    std::memset(GPS_short + len, 0, static_cast<size_t>(record_size - len));
    stringSize = len;
    link_wake(0);
    gps_wake_off();
    stat0_off();
}
