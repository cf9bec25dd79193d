// Reading the cross-built firmware image: its loadable segments and its
// function symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct Segment {
    uint32_t vaddr = 0;  // where the code runs or the data lives
    uint32_t paddr = 0;  // where its bytes are stored (flash for .data)
    uint32_t memsz = 0;
    std::vector<uint8_t> bytes;  // file contents (filesz bytes)
};

struct Symbol {
    std::string name;  // demangled, without the parameter list ("busy_wait")
    uint32_t addr = 0;
    uint32_t size = 0;
    bool function = false;
};

struct ElfImage {
    uint32_t entry = 0;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;
    // The symbol's address; false when the image has none of that name.
    bool find(const std::string& name, uint32_t* addr, uint32_t* size = nullptr) const;
    // The function that contains `addr`, "" when none.
    std::string function_at(uint32_t addr) const;
};

// Reads a 32-bit little-endian ARM executable. false with a message on error.
bool load_elf(const std::string& path, ElfImage* out, std::string* error);

}  // namespace emu
