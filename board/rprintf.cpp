// The storage layers' diagnostic formatter. Numbers are built from the end
// of a 12-byte scratch buffer; the width counts digits only, so a minus sign
// goes out in front of any fill characters.
#include "board/rprintf.h"

#include <cstdarg>

putcharfunc_t putcharfunc = nullptr;

void rprintf_devopen(int (*put)(int))
{
    putcharfunc = put;
}

void myputchar(uint8_t c)
{
    if (putcharfunc == nullptr)
        return;
    if (c == '\n')
        putcharfunc('\r');
    putcharfunc(c);
}

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void print_string(const char* s)
{
    while (*s != 0)
        myputchar(static_cast<uint8_t>(*s++));
}

void print_number(uint32_t u_val, uint16_t base, uint8_t width, char fill)
{
    char scratch[12];
    char* p = &scratch[sizeof scratch - 1];
    *p = 0;
    do {
        *--p = hex_digits[u_val % base];
        u_val /= base;
        if (width != 0)
            --width;
    } while (u_val != 0);
    if (fill != 0) {
        // At most nine fill characters; ten digits plus nine fill would not
        // fit, but a ten-digit number has already used up any width <= 9.
        while (width != 0 && p > scratch) {
            *--p = fill;
            --width;
        }
    }
    print_string(p);
}

}  // namespace

void rprintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    for (;;) {
        char c = *format++;
        if (c == 0)
            break;
        if (c != '%') {
            myputchar(static_cast<uint8_t>(c));
            continue;
        }
        uint8_t width = 0;
        char fill = 0;
        c = *format++;
        if (c == '0' || c == ' ') {
            fill = c;
            c = *format++;
            if (c >= '0' && c <= '9') {
                width = static_cast<uint8_t>(c - '0');
                c = *format++;
            }
        }
        // long and int are both 32 bits here
        if ((c | 0x20) == 'l')
            c = *format++;
        if (c == 0)
            break;
        // Conversion letters count in either case.
        const char conversion = static_cast<char>(c | 0x20);
        uint32_t u_val = 0;
        uint16_t base = 10;
        if (conversion == 'c') {
            myputchar(static_cast<uint8_t>(va_arg(ap, int)));
            continue;
        }
        if (conversion == 's') {
            print_string(va_arg(ap, const char*));
            continue;
        }
        if (conversion == 'd' || conversion == 'i') {
            const int32_t s_val = va_arg(ap, int);
            u_val = static_cast<uint32_t>(s_val);
            if (s_val < 0) {
                myputchar('-');
                u_val = 0u - u_val;
            }
        } else if (conversion == 'u' || conversion == 'x') {
            u_val = va_arg(ap, unsigned int);
            if (conversion == 'x')
                base = 16;
        } else {
            myputchar(static_cast<uint8_t>(c));
            continue;
        }
        print_number(u_val, base, width, fill);
    }
    va_end(ap);
}
