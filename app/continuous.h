// Continuous logging: the GPS port's receive interrupt fills a ring, and the
// logging loop writes the log's blocks to the card from it as they
// complete, several at a time when the card has fallen behind.
#pragma once

#include <cstdint>

#include "board/board.h"
#include "storage/sd_raw.h"

// The ring (RX_ring, app/shared_ram.h): whole card blocks, so that each
// block of the log lies whole in it.
constexpr uint16_t rx_ring_size = 7 * sd_raw_block_size;
static_assert(rx_ring_size % sd_raw_block_size == 0, "each block of the log lies whole in the ring");

// Positions in the log file: the handler stores the log's byte RX_in at
// RX_ring[RX_in % rx_ring_size], the loop writes out from RX_out; RX_in -
// RX_out bytes wait. Both start at the file's size.
extern volatile uint32_t RX_in;
extern volatile uint32_t RX_out;
// Where the handler stores next: RX_in % rx_ring_size, kept by the handler
// alongside RX_in (it divides nothing).
extern uint16_t RX_at;
// 1: a radio link coming up ends continuous logging.
extern uint8_t check_BT;
// Bytes the receive handler had to drop because the ring was full (the
// card fell behind the receiver for longer than the ring holds).
extern volatile uint32_t overrun_bytes;

// Logs the receiver's stream until a radio link comes up (while check_BT is
// 1), a space arrives on the radio port, or the logging-enable input goes low.
void mode_0();
