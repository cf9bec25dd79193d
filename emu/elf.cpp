/*
 * Parses a 32-bit ARM ELF file into loadable segments and a symbol list, and looks symbols up by
 * name or by address. load_elf takes the whole file into memory, checks the identification bytes,
 * then walks the program headers and after them the section headers. Offsets read from the file
 * are compared with its length before the bytes behind them are used. Symbol names pass through
 * base_name first, so lookups use the plain function name without parameters. Both lookups are
 * linear scans in table order, so the first match wins.
 */
#include "emu/elf.h"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "storage/le.h"

namespace emu {
namespace {

// A name that does not demangle, such as a plain C one, is kept as it is. For "(anonymous
// namespace)::f(int)" the first parenthesis is skipped and the cut falls at the second, leaving
// "(anonymous namespace)::f".
std::string base_name(const char* raw)
{
    int status = 0;
    char* d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::string name = (status == 0 && d) ? d : raw;
    // The demangler allocates its result with malloc, so it is released here once name holds a
    // copy; free accepts the null of a failed call.
    std::free(d);
    // Cut the parameter list; "(anonymous namespace)" is part of the name.
    static const std::string anon = "(anonymous namespace)";
    size_t pos = 0;
    for (;;) {
        size_t paren = name.find('(', pos);
        if (paren == std::string::npos)
            return name;
        if (name.compare(paren, anon.size(), anon) == 0) {
            pos = paren + anon.size();
            continue;
        }
        name.resize(paren);
        return name;
    }
}

}  // namespace

// On failure addr and size stay untouched, so a caller keeps whatever it had there. size may be
// null, addr may not.
bool ElfImage::find(const std::string& name, uint32_t* addr, uint32_t* size) const
{
    for (const Symbol& s : symbols) {
        if (s.name == name) {
            *addr = s.addr;
            if (size)
                *size = s.size;
            return true;
        }
    }
    return false;
}

std::string ElfImage::function_at(uint32_t addr) const
{
    for (const Symbol& s : symbols) {
        // The range is half open, so the address just past a function belongs to the next one. A
        // symbol of size 0 never matches.
        if (s.function && addr >= s.addr && addr < s.addr + s.size)
            return s.name;
    }
    return "";
}

bool load_elf(const std::string& path, ElfImage* out, std::string* error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + ": not a file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto bad = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    // 52 bytes is the length of the ELF32 header, so the fixed offsets read below lie inside the
    // buffer.
    if (b.size() < 52 || std::memcmp(b.data(),
                                     "\x7f"
                                     "ELF",
                                     4) != 0)
        return bad("not an ELF file");
    if (b[4] != 1 || b[5] != 1)
        return bad("not a 32-bit little-endian ELF file");
    if (le16_load(&b[18]) != 40)
        return bad("not an ARM executable");
    *out = ElfImage{};
    out->entry = le32_load(&b[24]);
    uint32_t phoff = le32_load(&b[28]), shoff = le32_load(&b[32]);
    uint16_t phentsize = le16_load(&b[42]), phnum = le16_load(&b[44]), shentsize = le16_load(&b[46]),
             shnum = le16_load(&b[48]);
    for (unsigned i = 0; i < phnum; ++i) {
        // The index is widened before the multiplication so that on a 64-bit host the sum cannot
        // wrap past the bounds check.
        size_t p = phoff + size_t{i} * phentsize;
        if (p + 32 > b.size())
            return bad("program header outside the file");
        if (le32_load(&b[p]) != 1)
            continue;  // PT_LOAD only
        Segment s;
        uint32_t offset = le32_load(&b[p + 4]), filesz = le32_load(&b[p + 16]);
        s.vaddr = le32_load(&b[p + 8]);
        s.paddr = le32_load(&b[p + 12]);
        s.memsz = le32_load(&b[p + 20]);
        if (size_t{offset} + filesz > b.size())
            return bad("segment outside the file");
        s.bytes.assign(b.begin() + offset, b.begin() + offset + filesz);
        out->segments.push_back(std::move(s));
    }
    // Symbols: find .symtab and its string table.
    for (unsigned i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t{i} * shentsize;
        if (sh + 40 > b.size())
            return bad("section header outside the file");
        if (le32_load(&b[sh + 4]) != 2)
            continue;  // SHT_SYMTAB
        uint32_t off = le32_load(&b[sh + 16]), size = le32_load(&b[sh + 20]), link = le32_load(&b[sh + 24]),
                 entsize = le32_load(&b[sh + 36]);
        size_t strsh = shoff + size_t{link} * shentsize;
        // The fields of an entry reach up to byte 13, and an entry size of 0 would keep the loop
        // below from advancing.
        if (strsh + 40 > b.size() || entsize < 16)
            return bad("bad symbol table");
        uint32_t stroff = le32_load(&b[strsh + 16]), strsize = le32_load(&b[strsh + 20]);
        if (size_t{off} + size > b.size() || size_t{stroff} + strsize > b.size())
            return bad("bad symbol table");
        for (uint32_t e = off; e + entsize <= off + size; e += entsize) {
            uint32_t name = le32_load(&b[e]);
            uint8_t info = b[e + 12];
            uint8_t type = info & 0xF;
            // Untyped symbols are kept beside objects and functions because labels set by a linker
            // script usually have no type.
            if (name >= strsize || (type != 1 && type != 2 && type != 0))
                continue;
            // base_name reads up to a terminating zero, so one has to exist inside the string
            // table.
            if (!std::memchr(b.data() + stroff + name, 0, strsize - name))
                continue;
            const char* raw = reinterpret_cast<const char*>(b.data() + stroff + name);
            if (!*raw || *raw == '$')
                continue;  // mapping symbols
            Symbol s;
            s.name = base_name(raw);
            // In an ARM function symbol bit 0 marks Thumb code. Without it the value compares with
            // a program counter: 0x8001 becomes 0x8000.
            s.addr = le32_load(&b[e + 4]) & ~1u;
            s.size = le32_load(&b[e + 8]);
            s.function = type == 2;
            out->symbols.push_back(std::move(s));
        }
    }
    return true;
}

}  // namespace emu
