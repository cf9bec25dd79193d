// Interval logging (modes 1 and 2): one record per interval, with the chip
// in power-down between records, woken by the real-time clock alarm.
#pragma once

#include <cstdint>

// Captures and stores records until a radio link is up at a wake-up (or,
// in mode 2, the trigger input is high after the second sleep).
void mode_1();

// Appends the record to the log file; the card is woken around the write
// when the logger sleeps between records. Returns only on success.
void store_GPS();

// The alarm time one interval after hour:minute:second. The interval is
// taken as its whole length in seconds, so minutes or seconds above 59
// from a hand-edited file still give a time of day the clock reaches.
void interval_alarm(uint8_t hour, uint8_t minute, uint8_t second, uint8_t* alarm_hour, uint8_t* alarm_minute,
                    uint8_t* alarm_second);
