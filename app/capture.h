// NMEA sentence capture for interval logging: wait for holdoff valid RMC
// sentences, then gather one sentence of each selected type (a whole run of
// GSV sentences) into the log record, exactly as received.
#pragma once

#include <cstdint>

constexpr int record_size = 500;

// The log record is GPS_short (app/shared_ram.h).
// The record length after a capture, 0..500.
extern int32_t stringSize;
// 1: the next capture first sends the receiver the WAAS command.
extern uint8_t set_WAAS;
// 1 when a radio link came up while the capture waited for the receiver:
// logging leaves for the menus after this capture.
extern uint8_t capture_link_up;
// 1 when the record did not complete within the holdoff plus 2 s after the
// link came up (the capture gives up before the holdoff plus 3 s): it ended
// with an empty record (and, when the wait for a fix was cut short, left the
// clock alone); it is not stored.
extern uint8_t capture_given_up;

// Captures one record from the GPS port; time = 1 also sets the clock from
// the last accepted RMC sentence. A sentence that would not fit in what is
// left of the record is left out whole and ends the capture.
void get_GPS(uint8_t time);

// Sets the real-time clock from the hhmmss at record positions 7 to 12.
void set_time();
