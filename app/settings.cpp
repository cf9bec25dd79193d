// Settings with their built-in defaults, and the configuration file.
//
// The file is read line by line and each line by its key, so a file edited
// by hand (lines in another order, spaces, comments, LF line ends, no final
// line end) means what it says. What the file holds in the form the logger
// writes reads as it always did.
#include "app/settings.h"

#include <cstring>

#include "app/blink.h"
#include "app/settings_table.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

uint8_t mode = settings_defaults::number(settings_defaults::text(setting_mode));
uint8_t log_what = settings_defaults::names(settings_defaults::text(setting_log_what));
uint8_t hour_delay = settings_defaults::time_part(settings_defaults::text(setting_interval), 0);
uint8_t min_delay = settings_defaults::time_part(settings_defaults::text(setting_interval), 1);
uint8_t sec_delay = settings_defaults::time_part(settings_defaults::text(setting_interval), 2);
int32_t holdoff = settings_defaults::number(settings_defaults::text(setting_holdoff));
uint8_t WAAS = settings_defaults::number(settings_defaults::text(setting_waas));
uint8_t BT_active = settings_defaults::number(settings_defaults::text(setting_bt));

char config_file_name[] = "GLOGCON.TXT";

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_name_separator(char c)
{
    return c == ';' || c == ',' || is_blank(c);
}

// true when the n characters at text are name, letters compared without
// regard to case.
bool same_word(const char* text, int n, const char* name)
{
    for (int i = 0; i < n; ++i) {
        if (name[i] == 0 || lower(text[i]) != lower(name[i]))
            return false;
    }
    return name[n] == 0;
}

// The decimal number the n characters at text are, held at 1000 however
// many digits follow; -1 when they are none or not all digits.
int32_t read_number(const char* text, int n)
{
    if (n == 0)
        return -1;
    int32_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (!is_digit(text[i]))
            return -1;
        if (v < 1000)
            v = v * 10 + (text[i] - '0');
    }
    return v;
}

uint8_t read_names(const char* text, int n)
{
    uint8_t bits = 0;
    int i = 0;
    while (i < n) {
        if (is_name_separator(text[i])) {
            ++i;
            continue;
        }
        int j = i;
        while (j < n && !is_name_separator(text[j]))
            ++j;
        for (const sentence_name& s : sentence_names) {
            if (same_word(text + i, j - i, s.name))
                bits = static_cast<uint8_t>(bits | s.bit);
        }
        i = j;
    }
    return bits;
}

// HH:MM:SS with one or two digits in each part; false for any other text.
bool read_time(const char* text, int n, uint8_t parts[3])
{
    int part = 0;
    int start = 0;
    for (int i = 0; i <= n; ++i) {
        if (i < n && text[i] != ':')
            continue;
        const int32_t v = i - start <= 2 ? read_number(text + start, i - start) : -1;
        if (part == 3 || v < 0)
            return false;
        parts[part++] = static_cast<uint8_t>(v);
        start = i + 1;
    }
    return part == 3;
}

void store(const setting_row& row, int32_t v)
{
    if (row.word != nullptr)
        *row.word = v;
    else
        *row.byte = static_cast<uint8_t>(v);
}

void read_value(const setting_row& row, const char* text, int n)
{
    switch (row.form) {
        case form_names:
            *row.byte = read_names(text, n);
            break;
        case form_time: {
            uint8_t parts[3];
            if (!read_time(text, n, parts))
                break;
            if (parts[0] >= row.high) {
                parts[0] = row.high;
                parts[1] = 0;
                parts[2] = 0;
            }
            *row.byte = parts[0];
            min_delay = parts[1];
            sec_delay = parts[2];
            break;
        }
        default: {
            const int32_t v = read_number(text, n);
            if (v >= row.low && v <= row.high)
                store(row, v);
            else if (row.fallback != keep_value)
                store(row, row.fallback);
            break;
        }
    }
}

// One line of n characters, without its line end.
void read_line(const char* text, int n)
{
    while (n > 0 && is_blank(text[n - 1]))
        --n;
    int key = 0;
    while (key < n && is_blank(text[key]))
        ++key;
    if (key == n || text[key] == '#')
        return;
    int equals = key;
    while (equals < n && text[equals] != '=')
        ++equals;
    if (equals == n)
        return;
    int key_end = equals;
    while (key_end > key && is_blank(text[key_end - 1]))
        --key_end;
    int value = equals + 1;
    while (value < n && is_blank(text[value]))
        ++value;
    for (const setting_row& row : settings_table) {
        if (same_word(text + key, key_end - key, row.key)) {
            read_value(row, text + value, n - value);
            return;
        }
    }
}

int append(char* out, int n, const char* text)
{
    while (*text != 0)
        out[n++] = *text++;
    return n;
}

int append_two_digits(char* out, int n, uint8_t v)
{
    out[n++] = static_cast<char>(v / 10 + '0');
    out[n++] = static_cast<char>(v % 10 + '0');
    return n;
}

int append_decimal(char* out, int n, uint32_t v)
{
    char digits[10];
    int k = 0;
    do {
        digits[k++] = static_cast<char>(v % 10 + '0');
        v /= 10;
    } while (v != 0);
    while (k > 0)
        out[n++] = digits[--k];
    return n;
}

}  // namespace

void parse_config(const char* text, int len)
{
    // A byte-order mark, as some editors put before UTF-8 text, is no key.
    int start = 0;
    while (start < len && start < 3 && text[start] == "\xEF\xBB\xBF"[start])
        ++start;
    if (start < 3)
        start = 0;
    for (int p = start; p <= len; ++p) {
        if (p < len && text[p] != '\n' && text[p] != '\r')
            continue;
        read_line(text + start, p - start);
        start = p + 1;
    }
}

const setting_row& setting_at(uint8_t row)
{
    return settings_table[row];
}

int setting_value_text(uint8_t row, char* out)
{
    const setting_row& r = settings_table[row];
    int n = 0;
    switch (r.form) {
        case form_names:
            // The first name goes without a separator only when it is the
            // first of the list, so a list without RMC starts with ";".
            for (const sentence_name& s : sentence_names) {
                if ((*r.byte & s.bit) == 0)
                    continue;
                if (&s != sentence_names)
                    out[n++] = ';';
                n = append(out, n, s.name);
            }
            break;
        case form_time:
            n = append_two_digits(out, n, *r.byte);
            out[n++] = ':';
            n = append_two_digits(out, n, min_delay);
            out[n++] = ':';
            n = append_two_digits(out, n, sec_delay);
            break;
        default:
            n = append_decimal(out, n, static_cast<uint32_t>(r.word != nullptr ? *r.word : *r.byte));
            break;
    }
    return n;
}

int build_config(char* out)
{
    int n = 0;
    for (uint8_t row = 0; row < setting_count; ++row) {
        n = append(out, n, settings_table[row].key);
        n = append(out, n, " = ");
        n += setting_value_text(row, out + n);
        out[n++] = '\r';
        out[n++] = '\n';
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
    parse_config(stringBuf, got);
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
