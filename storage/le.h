// Little-endian loads and stores of on-card fields.
//
// Every multi-byte field on the card (boot sector, partition entries, FAT
// entries, directory slots) is little-endian and may sit at any byte
// offset, so fields are assembled byte by byte here and nowhere else. The
// host tools use them too, for the card and for the other little-endian
// formats they read (the emulator's ELF loader).
#pragma once

#include <cstdint>

// The 16-bit value at p.
inline uint16_t le16_load(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The 32-bit value at p.
inline uint32_t le32_load(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Stores v at p, low byte first.
inline void le16_store(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Stores v at p, low byte first.
inline void le32_store(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
