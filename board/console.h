// Console routing and the console formatter of the menus.
// `port` selects where put_char sends: 0 the GPS port, 1 the radio port,
// anything else drops the byte. The menus read their keys from the same port.
#pragma once

#include <cstdint>

extern uint8_t port;

// qprintf's digit buffer: the ten decimal digits of a 32-bit value.
extern int16_t decimal_output[10];

// Sends one byte on the port `port` selects, waiting until it can go.
// The radio port also waits while the module holds its flow-control line high.
int put_char(int c);
// Sends n bytes on the radio port (whatever `port` says), as put_char would
// there, with its transmit FIFO on (uart1_fifo_on): the line status is read
// once per 16 bytes, so the FIFO is filled while the byte before goes out.
void put_bytes(const uint8_t* b, uint16_t n);

// Sends fmt through put_char with its conversions expanded by my_byte:
// %d decimal, %b the 32 bits in groups of four, %u one raw byte, %f "!",
// "%\x" the character x unchanged; any other pair sends nothing.
void qprintf(const char* fmt, int my_byte);

// The ASCII hexadecimal digit ('0'-'9', 'A'-'F') of the low four bits of x.
short bin2Hex(short x);
