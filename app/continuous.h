// Continuous logging: the GPS port's receive interrupt fills a ring, and the
// logging loop writes what it holds to the log file in pieces of 500 bytes,
// or all that is waiting at once when the card has fallen behind.
#pragma once

#include <cstdint>

#include "board/board.h"

// The ring: a power of two, so that the free-running positions below wrap
// with it.
constexpr uint16_t rx_ring_size = 2048;
// A write-out takes a piece of this size while the card keeps up.
constexpr uint16_t rx_piece_size = 500;
static_assert((rx_ring_size & (rx_ring_size - 1)) == 0, "the ring's positions wrap with it");
static_assert(rx_ring_size >= 2 * rx_piece_size, "the ring holds a piece being written and the next one");

extern uint8_t RX_ring[rx_ring_size];
// Free-running positions: the handler stores at RX_in, the loop writes out
// from RX_out; RX_in - RX_out bytes wait (RX_ring[p % rx_ring_size]).
extern volatile uint16_t RX_in;
extern volatile uint16_t RX_out;
// 1: a radio link coming up ends continuous logging.
extern uint8_t check_BT;
// Bytes the receive handler had to drop because the ring was full (the
// card fell behind the receiver for longer than the ring holds).
extern volatile uint32_t overrun_bytes;

// Logs the receiver's stream until a radio link comes up (while check_BT is
// 1), a space arrives on the radio port, or the logging-enable input goes low.
void mode_0();
