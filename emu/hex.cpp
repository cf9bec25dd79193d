/*
 * Decodes a text file of hex records into a flash image held in memory. load_ihex() goes line by
 * line, has record_bytes() turn each into checked bytes, and carries the base address from one
 * record to the next. Data is stored as it is read, so a failure can leave the image partly
 * filled.
 */
#include "emu/hex.h"

#include "sim/hex_digit.h"

#include <fstream>

namespace emu {
namespace {

bool record_bytes(const std::string& line, std::vector<uint8_t>* out)
{
    // 11 is the colon plus two digits for each of count, two address bytes, type and checksum.
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
        return false;
    out->clear();
    uint8_t sum = 0;
    for (size_t i = 1; i < line.size(); i += 2) {
        const int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
        sum = static_cast<uint8_t>(sum + out->back());
    }
    // The checksum byte brings the sum to 0 modulo 256: in :00000001FF, 0x01 + 0xFF wraps to 0.
    return sum == 0 && out->size() == 5u + (*out)[0];
}

}  // namespace

bool load_ihex(const std::string& path, std::vector<uint8_t>* flash, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    std::vector<uint8_t> r;
    uint32_t base = 0;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (!record_bytes(line, &r)) {
            *error = path + ":" + std::to_string(n) + ": not an Intel HEX record";
            return false;
        }
        const uint32_t count = r[0], offset = static_cast<uint32_t>(r[1] << 8 | r[2]);
        const uint8_t type = r[3];
        if (type == 0x00) {
            const uint32_t at = base + offset;
            if (at > flash->size() || count > flash->size() - at) {
                *error = path + ":" + std::to_string(n) + ": data outside the chip's flash";
                return false;
            }
            for (uint32_t i = 0; i < count; ++i)
                (*flash)[at + i] = r[4 + i];
        } else if (type == 0x01) {
            return true;
        } else if (type == 0x02 && count == 2) {
            // A segment value counts 16-byte units: 0x1000 gives base 0x10000.
            base = static_cast<uint32_t>(r[4] << 8 | r[5]) << 4;
        } else if (type == 0x04 && count == 2) {
            base = static_cast<uint32_t>(r[4] << 8 | r[5]) << 16;
        } else if (type != 0x03 && type != 0x05) {
            *error = path + ":" + std::to_string(n) + ": unknown record type";
            return false;
        }
    }
    *error = path + ": no end-of-file record";
    // Reaching the end without a type 01 record means the file may be cut short, so it is refused.
    return false;
}

}  // namespace emu
