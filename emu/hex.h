// Whole-flash images in Intel HEX, as an ISP tool writes them to the chip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// The bytes of the records of `path` at their addresses in *flash (which
// the caller fills with 0xFF first). false with a message for a file that
// is not Intel HEX, a bad checksum, or data outside *flash.
bool load_ihex(const std::string& path, std::vector<uint8_t>* flash, std::string* error);

}  // namespace emu
