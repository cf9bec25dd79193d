// The logger's settings and the configuration file GLOGCON.TXT that holds
// them: one CR LF line "Key = value" per setting (app/settings_table.h),
// read back by key name.
#pragma once

#include <cstdint>

extern uint8_t mode;        // 0 continuous, 1 interval, 2 interval + trigger sleep
extern uint8_t log_what;    // 0x20 RMC 0x10 GGA 0x08 GSA 0x04 GSV 0x02 VTG 0x01 GLL
extern uint8_t hour_delay;  // interval hours, 0..24 after loading
extern uint8_t min_delay;   // interval minutes (two digits as stored)
extern uint8_t sec_delay;   // interval seconds (two digits as stored)
extern int32_t holdoff;     // valid RMC sentences to wait for, 1..99 after loading
extern uint8_t WAAS;        // 1: send the receiver the WAAS command
extern uint8_t BT_active;   // 1: the radio module stays powered after start-up

constexpr uint16_t config_text_size = 500;
// The configuration file's text is read into and built in stringBuf
// (app/shared_ram.h).

// The name of the configuration file in the root directory.
extern char config_file_name[];

// Loads the settings from GLOGCON.TXT, or creates it from the current
// settings when it does not exist. Blinks stat2 500000/500000 for ever when
// the file can be neither opened nor created, and 800000/800000 (the card
// failure) when the directory or the file could not be read: the file may
// hold other settings. A file that could not be written whole is deleted.
void Log_init();
// Writes the current settings into a new GLOGCON.TXT, once the old one is
// deleted; 1 when the whole file reached the card. Never blinks: a failure
// leaves no settings file behind (or the old one, when it could not be
// deleted).
uint8_t save_config();

// Fills the settings from a configuration text of len bytes (exposed so the
// file's reading rules can be checked on their own). Lines end in LF, CR LF
// or CR, the last one may have no end; each is "key = value" with the key
// in any case and spaces around both ignored. Lines starting with "#",
// without "=" or with a key no setting has are passed over, and a setting
// whose key is missing keeps its value.
void parse_config(const char* text, int len);

// The longest value text a setting writes ("RMC;GGA;GSA;GSV;VTG;GLL").
constexpr int setting_value_max = 23;
// Writes the value of settings_table row `row` as the file holds it into out
// (at least setting_value_max bytes, no NUL); returns its length.
int setting_value_text(uint8_t row, char* out);

// Writes the configuration text for the current settings into out (at least
// 200 bytes); returns its length.
int build_config(char* out);
