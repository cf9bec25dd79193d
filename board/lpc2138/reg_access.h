// How the register-level board code reaches a peripheral register.
//
// On the chip a register is a volatile word at its address. In the host
// build every access is a call into the simulated chip (board/host/), which
// charges a little virtual time for it, so that polling loops make progress.
#pragma once

#include <cstdint>

#if defined(WAYFARIX_TARGET)

inline uint32_t reg_read(uint32_t addr)
{
    return *reinterpret_cast<volatile uint32_t*>(addr);
}
inline void reg_write(uint32_t addr, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t*>(addr) = value;
}
inline void reg_write8(uint32_t addr, uint8_t value)
{
    *reinterpret_cast<volatile uint8_t*>(addr) = value;
}
// A loop that waits for the chip itself (the watchdog) to act.
inline void spin_hint()
{
    __asm__ volatile("" ::: "memory");
}
// The value a vector address register takes for a handler.
inline uint32_t handler_address(void (*fn)())
{
    return reinterpret_cast<uint32_t>(fn);
}

#else

uint32_t reg_read(uint32_t addr);
void reg_write(uint32_t addr, uint32_t value);
void reg_write8(uint32_t addr, uint8_t value);
void spin_hint();
uint32_t handler_address(void (*fn)());

#endif
