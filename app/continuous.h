// Continuous logging: the GPS port's receive interrupt fills two 500-byte
// halves in turn, and the logging loop writes each full half to the log file.
#pragma once

#include <cstdint>

#include "board/board.h"

constexpr int16_t rx_half_size = 500;

extern uint8_t RX_array1[rx_half_size];
extern uint8_t RX_array2[rx_half_size];
// Write position over both halves: 0..499 the first, 500..999 the second.
extern volatile int16_t RX_in;
// 1 while that half is full and waits to be written.
extern volatile uint8_t log_array1;
extern volatile uint8_t log_array2;
// 1: a radio link coming up ends continuous logging.
extern uint8_t check_BT;
// Bytes the receive handler had to drop because the half it would have
// filled was still waiting to be written (the card fell behind the receiver).
extern volatile uint32_t overrun_bytes;

// Logs the receiver's stream until a radio link comes up (while check_BT is
// 1), a space arrives on the radio port, or the logging-enable input goes low.
void mode_0();
