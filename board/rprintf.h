// A small printf-like formatter for the storage layers' diagnostic text.
// It writes one character at a time into a replaceable sink, which start-up
// points at the console output.
#pragma once

#include <cstdint>

typedef int (*putcharfunc_t)(int);

// The sink every character of rprintf goes to.
extern putcharfunc_t putcharfunc;

// Makes put the sink.
void rprintf_devopen(int (*put)(int));

// Sends one character to the sink; LF goes out as CR LF.
void myputchar(uint8_t c);

// Conversions: %c %s %d %i %u %x (upper or lower case letters), an optional
// fill character '0' or ' ' followed by one width digit, and 'l'/'L'.
// Any other conversion character prints itself and takes no argument.
void rprintf(const char* format, ...);
