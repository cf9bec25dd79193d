// The terminal failure patterns: one LED blinking for ever with fixed on
// and off counts.
#pragma once

#include <cstdint>

// stat0 or stat2, `count` loop counts on, then as many off, without end.
[[noreturn]] void blink_stat0_forever(uint32_t count);
[[noreturn]] void blink_stat2_forever(uint32_t count);
