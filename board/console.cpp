// Console output: byte routing to the two serial ports and the small
// one-argument formatter the menus print with.
#include "board/console.h"

#include "board/board.h"

uint8_t port = 1;
int16_t decimal_output[10] = {};

int put_char(int c)
{
    const uint8_t b = static_cast<uint8_t>(c);
    if (port == 0) {
        while (uart0_thr_empty() == 0) {
        }
        uart0_write(b);
    } else if (port == 1) {
        // The radio module raises its flow-control line while it cannot take
        // more; the byte waits for it without a time-out.
        while (read_input(PIN_FLOW_CONTROL) != 0) {
        }
        while (uart1_thr_empty() == 0) {
        }
        uart1_write(b);
    }
    return c;
}

void put_bytes(const uint8_t* b, uint16_t n)
{
    constexpr uint8_t tx_fifo_bytes = 16;
    uint8_t room = 0;
    for (; n > 0; --n, ++b) {
        while (read_input(PIN_FLOW_CONTROL) != 0) {
        }
        if (room == 0) {
            while (uart1_thr_empty() == 0) {
            }
            room = tx_fifo_bytes;
        }
        uart1_write(*b);
        --room;
    }
}

short bin2Hex(short x)
{
    const short nibble = static_cast<short>(x & 0x0F);
    return static_cast<short>(nibble < 10 ? nibble + 0x30 : nibble + 0x37);
}

namespace {

void put_binary(int my_byte)
{
    const uint32_t v = static_cast<uint32_t>(my_byte);
    for (int bit = 31; bit >= 0; --bit) {
        put_char(((v >> bit) & 1u) != 0 ? '1' : '0');
        if (bit % 4 == 0)
            put_char(' ');
    }
}

void put_decimal(int my_byte)
{
    // The magnitude is taken unsigned so that the most negative value
    // prints without overflow.
    uint32_t v = static_cast<uint32_t>(my_byte);
    if (my_byte < 0) {
        put_char('-');
        v = 0u - v;
    }
    if (v == 0) {
        put_char('0');
        return;
    }
    int first = 10;
    while (v != 0 && first > 0) {
        --first;
        decimal_output[first] = static_cast<int16_t>(v % 10);
        v /= 10;
    }
    for (int i = first; i < 10; ++i)
        put_char(bin2Hex(decimal_output[i]));
}

}  // namespace

void qprintf(const char* fmt, int my_byte)
{
    while (*fmt != 0) {
        const char c = *fmt++;
        if (c != '%') {
            put_char(c);
            continue;
        }
        const char conv = *fmt;
        if (conv == 0)
            return;
        ++fmt;
        switch (conv) {
            case '\\':
                if (*fmt == 0)
                    return;
                put_char(*fmt++);
                break;
            case 'b':
                put_binary(my_byte);
                break;
            case 'd':
                put_decimal(my_byte);
                break;
            case 'f':
                put_char('!');
                break;
            case 'u':
                put_char(my_byte & 0xFF);
                break;
            default:
                break;
        }
    }
}
