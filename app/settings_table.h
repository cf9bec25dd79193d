// The one table of the logger's settings: for each, its key in GLOGCON.TXT,
// its name in the settings menu, how its value is written and read, the
// range the reader keeps it in, and its default as written in the file.
// The reader, the writer and the settings menu's "currently" lines all work
// from this table, the settings' start values come from its default texts,
// and the tests and tools on the user's computer read it too
// (tools/firmware_texts.py), so one row per line in this shape:
//     {"Key", "menu name", form, low, high, fallback, "default", &byte, &word},
// A new setting is a row here, its entry in the settings menu and its lines
// in the user's guide.
#pragma once

#include <cstdint>

#include "app/settings.h"

enum setting_form : uint8_t {
    // A decimal number without sign; outside low..high (or no number) it
    // takes `fallback`, or stays as it was when that is keep_value.
    form_number,
    // Sentence names (sentence_names), each setting its bit.
    form_names,
    // HH:MM:SS into hour_delay, min_delay and sec_delay; hours above 23
    // (`high` - 1) give 24:00:00.
    form_time,
};

constexpr uint8_t keep_value = 0xFF;

struct setting_row {
    const char* key;
    const char* menu_name;
    setting_form form;
    uint8_t low;
    uint8_t high;
    uint8_t fallback;
    const char* default_text;
    uint8_t* byte;  // the variable, when it is 8 bits
    int32_t* word;  // the variable, when it is 32 bits
};

// Row numbers; the settings menu's key for a row is its number plus one.
enum setting_index : uint8_t {
    setting_mode,
    setting_log_what,
    setting_interval,
    setting_holdoff,
    setting_waas,
    setting_bt,
    setting_count,
};

// Each file that names the table has a copy of it: the firmware names it in
// app/settings.cpp alone, the rest asks setting_at().
constexpr setting_row settings_table[] = {
    {"Mode", "mode", form_number, 0, 2, 0, "0", &mode, nullptr},
    {"Log What", "Log What", form_names, 0, 0x3F, keep_value, "RMC;GGA;GSA", &log_what, nullptr},
    {"Time Between Logs", "Time Between Logs", form_time, 0, 24, keep_value, "00:10:00", &hour_delay, nullptr},
    {"Holdoff", "Holdoff", form_number, 1, 99, 5, "5", nullptr, &holdoff},
    {"WAAS", "WAAS", form_number, 0, 1, keep_value, "0", &WAAS, nullptr},
    {"Bluetooth Active", "Bluetooth Active", form_number, 0, 1, keep_value, "1", &BT_active, nullptr},
};
static_assert(sizeof settings_table / sizeof settings_table[0] == setting_count, "one row per setting");

// The row of a setting.
const setting_row& setting_at(uint8_t row);

struct sentence_name {
    uint8_t bit;
    const char* name;
};
// The sentence types in the order they are written, shown and recorded.
constexpr sentence_name sentence_names[] = {
    {0x20, "RMC"}, {0x10, "GGA"}, {0x08, "GSA"}, {0x04, "GSV"}, {0x02, "VTG"}, {0x01, "GLL"},
};

// The start values, taken from the default texts when the image is built.
namespace settings_defaults {

constexpr bool same_name(const char* a, const char* b, int n)
{
    return n == 0 || (*a == *b && same_name(a + 1, b + 1, n - 1));
}

// The number at the start of text (digits only).
constexpr uint8_t number(const char* text)
{
    uint8_t v = 0;
    while (*text >= '0' && *text <= '9')
        v = static_cast<uint8_t>(v * 10 + (*text++ - '0'));
    return v;
}

// The number after the `part`th colon of an HH:MM:SS text.
constexpr uint8_t time_part(const char* text, int part)
{
    while (part > 0) {
        if (*text++ == ':')
            --part;
    }
    return number(text);
}

constexpr uint8_t names(const char* text)
{
    uint8_t bits = 0;
    for (; *text != 0; ++text) {
        for (const sentence_name& s : sentence_names) {
            if (same_name(text, s.name, 3))
                bits = static_cast<uint8_t>(bits | s.bit);
        }
    }
    return bits;
}

constexpr const char* text(setting_index i)
{
    return settings_table[i].default_text;
}

}  // namespace settings_defaults
