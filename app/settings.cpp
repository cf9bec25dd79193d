// Settings with their built-in defaults, and the configuration file.
//
// Loading takes every value at a fixed distance before the line feed that
// ends its line, so the key text in front is never compared. Files we write
// end their lines in CR LF; a file saved by an editor with LF-only line ends
// has its values one position later relative to the line feed, which the
// reader allows for by measuring from where the CR would have been.
#include "app/settings.h"

#include <cstring>

#include "app/blink.h"
#include "app/continuous.h"
#include "board/board.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

uint8_t mode = 0;
uint8_t log_what = 0x38;
uint8_t hour_delay = 0;
uint8_t min_delay = 10;
uint8_t sec_delay = 0;
int32_t holdoff = 5;
uint8_t WAAS = 0;
uint8_t BT_active = 1;

char stringBuf[config_text_size + 1] = {};
char config_file_name[] = "GLOGCON.TXT";

namespace {

constexpr char key_template[] = "Mode = Log What = Time Between Logs = Holdoff = WAAS = Bluetooth Active = ";
static_assert(sizeof key_template == 75, "the key template is 74 characters");
static_assert(sizeof key_template <= sizeof RX_ring, "the template is built in the receive ring");

// Template positions at which a key's value and its line end go in.
constexpr int at_mode = 7;
constexpr int at_log_what = 18;
constexpr int at_time = 38;
constexpr int at_holdoff = 48;
constexpr int at_waas = 55;
constexpr int at_bt = 74;

struct sentence_name {
    uint8_t bit;
    const char* name;
};
constexpr sentence_name sentence_names[] = {
    {0x20, "RMC"}, {0x10, "GGA"}, {0x08, "GSA"}, {0x04, "GSV"}, {0x02, "VTG"}, {0x01, "GLL"},
};

// The character at position i of the text; positions before its start read as NUL.
char at(const char* text, int i)
{
    return i < 0 ? 0 : text[i];
}

uint8_t digit(char c)
{
    return static_cast<uint8_t>(c - '0');
}

// A character's code less that of "0", with codes 0 to 255 whatever the
// signedness of char, so that every build reads a byte above 0x7F alike.
int32_t code_less_zero(char c)
{
    return static_cast<int32_t>(static_cast<unsigned char>(c)) - '0';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The names on a Log What line, read backwards from the line end to the
// space after "="; a name is known by its last letter (and the one before
// it for names ending in A).
uint8_t parse_log_what(const char* text, int q)
{
    uint8_t bits = 0;
    while (q >= 0 && at(text, q) != ' ') {
        const char last = at(text, q - 1);
        const char before = at(text, q - 2);
        if (last == 'C')
            bits |= 0x20;
        else if (last == 'A' && before == 'G')
            bits |= 0x10;
        else if (last == 'A' && before == 'S')
            bits |= 0x08;
        else if (last == 'V')
            bits |= 0x04;
        else if (last == 'G')
            bits |= 0x02;
        else if (last == 'L')
            bits |= 0x01;
        --q;
        while (q > 0 && at(text, q) != ';' && at(text, q) != ' ')
            --q;
        if (q <= 0)
            break;
    }
    return bits;
}

// One line's value; e is the position of the line's CR (or where it would be).
void parse_line(const char* text, int line, int e)
{
    switch (line) {
        case 1:
            mode = digit(at(text, e - 1));
            if (mode > 2)
                mode = 0;
            break;
        case 2:
            log_what = parse_log_what(text, e);
            break;
        case 3: {
            sec_delay = static_cast<uint8_t>(10 * digit(at(text, e - 2)) + digit(at(text, e - 1)));
            min_delay = static_cast<uint8_t>(10 * digit(at(text, e - 5)) + digit(at(text, e - 4)));
            hour_delay = digit(at(text, e - 7));
            const char tens = at(text, e - 8);
            if (tens >= '1' && tens <= '9')
                hour_delay = static_cast<uint8_t>(10 * digit(tens) + digit(at(text, e - 7)));
            if (hour_delay > 23) {
                hour_delay = 24;
                min_delay = 0;
                sec_delay = 0;
            }
            break;
        }
        case 4:
            holdoff = code_less_zero(at(text, e - 1));
            if (is_digit(at(text, e - 2)))
                holdoff = 10 * code_less_zero(at(text, e - 2)) + code_less_zero(at(text, e - 1));
            if (holdoff > 99 || holdoff <= 0)
                holdoff = 5;
            break;
        case 5:
            if (at(text, e - 1) == '0')
                WAAS = 0;
            else if (at(text, e - 1) == '1')
                WAAS = 1;
            break;
        case 6:
            if (at(text, e - 1) == '0')
                BT_active = 0;
            else if (at(text, e - 1) == '1')
                BT_active = 1;
            break;
        default:
            break;
    }
}

void append_two_digits(char* out, int& n, uint8_t v)
{
    out[n++] = static_cast<char>(v / 10 + '0');
    out[n++] = static_cast<char>(v % 10 + '0');
}

void append_line_end(char* out, int& n)
{
    out[n++] = '\r';
    out[n++] = '\n';
}

}  // namespace

void parse_config(const char* text, int len)
{
    int line = 0;
    for (int p = 0; p < len; ++p) {
        if (text[p] != '\n')
            continue;
        ++line;
        // With CR LF the CR stands at p - 1; with LF alone the value ends
        // right before the LF, as if the CR stood at p.
        const int e = (p > 0 && text[p - 1] == '\r') ? p - 1 : p;
        parse_line(text, line, e);
    }
}

int build_config(char* out)
{
    // The template is worked from its copy in the idle first receive half.
    std::memcpy(RX_ring, key_template, sizeof key_template);
    const char* tmpl = reinterpret_cast<const char*>(RX_ring);
    int n = 0;
    for (int j = 0; j < static_cast<int>(sizeof key_template); ++j) {
        switch (j) {
            case at_mode:
                out[n++] = static_cast<char>(mode + '0');
                append_line_end(out, n);
                break;
            case at_log_what: {
                for (const sentence_name& s : sentence_names) {
                    if ((log_what & s.bit) == 0)
                        continue;
                    if (s.bit != 0x20)
                        out[n++] = ';';
                    std::memcpy(out + n, s.name, 3);
                    n += 3;
                }
                append_line_end(out, n);
                break;
            }
            case at_time:
                append_two_digits(out, n, hour_delay);
                out[n++] = ':';
                append_two_digits(out, n, min_delay);
                out[n++] = ':';
                append_two_digits(out, n, sec_delay);
                append_line_end(out, n);
                break;
            case at_holdoff:
                if (holdoff > 9)
                    out[n++] = static_cast<char>(holdoff / 10 + '0');
                out[n++] = static_cast<char>(holdoff % 10 + '0');
                append_line_end(out, n);
                break;
            case at_waas:
                out[n++] = static_cast<char>(WAAS + '0');
                append_line_end(out, n);
                break;
            case at_bt:
                out[n++] = static_cast<char>(BT_active + '0');
                append_line_end(out, n);
                return n;
            default:
                break;
        }
        out[n++] = tmpl[j];
    }
    return n;
}

namespace {

// 1: the settings were loaded; 0: there is no settings file; -1: the root
// directory or the file could not be read.
int load_config()
{
    std::memset(stringBuf, 0, config_text_size);
    fd = root_open(config_file_name);
    if (fd == nullptr)
        return fat16_read_failed ? -1 : 0;
    const int size = fat16_file_size(fd);
    const int16_t got = fat16_read_file(fd, reinterpret_cast<uint8_t*>(stringBuf), config_text_size);
    fat16_close_file(fd);
    fd = nullptr;
    // A file that could not be read whole is not the settings it holds.
    if (got != (size < config_text_size ? size : config_text_size))
        return -1;
    stringBuf[config_text_size] = 0;
    parse_config(stringBuf, config_text_size);
    return 1;
}

// Writes the settings into a new file: 1 when the whole text reached the
// card, 0 when the file could not be created, -1 when it could not be
// written whole. Such a file is deleted again: empty or cut short, it would
// load as other settings at every later start.
int create_config()
{
    fd = root_open_new(config_file_name);
    if (fd == nullptr)
        return 0;
    const int n = build_config(stringBuf);
    const int16_t written = fat16_write_file(fd, reinterpret_cast<const uint8_t*>(stringBuf), static_cast<uint16_t>(n));
    const uint8_t synced = sd_raw_sync();
    fat16_close_file(fd);
    fd = nullptr;
    if (written == n && synced != 0)
        return 1;
    root_delete(config_file_name);
    sd_raw_sync();
    return -1;
}

}  // namespace

void Log_init()
{
    const int loaded = load_config();
    if (loaded > 0)
        return;
    // Never the defaults over a file that could not be looked for.
    if (loaded < 0)
        blink_stat2_forever(800000);
    if (create_config() == 0)
        blink_stat2_forever(500000);
}

uint8_t save_config()
{
    // The old file has been deleted: one still there, or a directory that
    // could not be read, means the card did not take the change.
    fat16_file_struct* old = root_open(config_file_name);
    if (old != nullptr) {
        fat16_close_file(old);
        return 0;
    }
    if (fat16_read_failed)
        return 0;
    return create_config() == 1 ? 1 : 0;
}
