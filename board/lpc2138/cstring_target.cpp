// The C library's memory and string functions that the firmware calls, in
// their plainest form: one byte at a time, a few instructions each. The
// library's own versions work a word at a time and take about ten times the
// flash; the firmware copies at most one 512-byte block per card transfer,
// which the card's SPI transfer outlasts many times over.
//
// This file is built without the optimisation that turns a byte loop into a
// call to memset or memcpy (see cmake/target.cmake): here that call would be
// the function itself.
#include <cstddef>

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    while (n-- != 0)
        *d++ = *s++;
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    unsigned char* d = static_cast<unsigned char*>(dst);
    while (n-- != 0)
        *d++ = static_cast<unsigned char>(c);
    return dst;
}

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p != 0)
        ++p;
    return static_cast<size_t>(p - s);
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n != 0; --n, ++a, ++b) {
        const unsigned char ca = static_cast<unsigned char>(*a);
        const unsigned char cb = static_cast<unsigned char>(*b);
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            break;
    }
    return 0;
}

// No string is longer than the address space, so the count never ends the
// comparison first.
int strcmp(const char* a, const char* b)
{
    return strncmp(a, b, static_cast<size_t>(-1));
}

char* strchr(const char* s, int c)
{
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (*s == 0)
            return nullptr;
    }
}

char* strncpy(char* dst, const char* src, size_t n)
{
    char* d = dst;
    for (; n != 0 && *src != 0; --n)
        *d++ = *src++;
    for (; n != 0; --n)
        *d++ = 0;
    return dst;
}

}  // extern "C"
