// The C library's hooks on the chip: the heap and the file calls.
//
// The heap starts at the top of the stack area (after .data, .bss and the
// mode stacks, see startup/lpc2138.ld) and grows up to the end of RAM; a
// request that would pass the end fails with ENOMEM instead of running into
// memory that is not there. Its only users are the storage handles, a few
// small blocks of a handful of sizes that are taken and given back again, so
// malloc and free are ours and small: the blocks lie one after the other,
// each behind a word that holds its length and whether it is in use; malloc
// takes the first free block that is large enough (joining free neighbours
// on its way) and only moves the break when there is none.
//
// There is no file system below the C library: the firmware reaches the
// card through its own storage layers, so the file calls are minimal stubs
// that report "no such thing".
#include <sys/stat.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// A block's header word: its length in bytes (header included, a multiple of
// block_align) and, in bit 0, whether it is in use. Block data starts
// block_align-aligned: the first header sits one word above the 8-aligned
// heap start, and every length keeps that.
constexpr uint32_t in_use = 1;
constexpr uint32_t header_size = 4;
constexpr uint32_t block_align = 8;
static_assert(alignof(max_align_t) <= block_align, "block data must suit every type");

}  // namespace

extern "C" {

extern char __heap_start;
extern char __ram_end;

// The break: the end of the last block. Blocks start at the first header.
static char* heap_top = &__heap_start + header_size;
static int errno_value = 0;

}  // extern "C"

namespace {

uint32_t* const first_block = reinterpret_cast<uint32_t*>(&__heap_start + header_size);

uint32_t* next_block(uint32_t* block)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(block) + (*block & ~in_use));
}

// The first free block of at least need bytes, its free neighbours behind it
// joined to it on the way; the break when there is none.
uint32_t* find_free(uint32_t need)
{
    uint32_t* const end = reinterpret_cast<uint32_t*>(heap_top);
    uint32_t* block = first_block;
    for (; block != end; block = next_block(block)) {
        if ((*block & in_use) != 0)
            continue;
        for (uint32_t* after = next_block(block); after != end && (*after & in_use) == 0; after = next_block(block))
            *block += *after;
        if (*block >= need)
            break;
    }
    return block;
}

}  // namespace

extern "C" {

// errno is one plain word: nothing here runs in parallel with anything that
// sets it.
int* __errno()
{
    return &errno_value;
}

// A function of its own, never inlined into malloc: the emulator measures
// the heap by watching the break at _sbrk's entry.
__attribute__((noinline)) void* _sbrk(ptrdiff_t increment)
{
    char* const previous = heap_top;
    const intptr_t top = reinterpret_cast<intptr_t>(previous);
    if (increment > reinterpret_cast<intptr_t>(&__ram_end) - top ||
        increment < reinterpret_cast<intptr_t>(&__heap_start) - top) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    heap_top = previous + increment;
    return previous;
}

void* malloc(size_t size)
{
    const uint32_t need = (static_cast<uint32_t>(size) + header_size + block_align - 1) & ~(block_align - 1);
    if (need < size) {  // so large that the length wrapped around
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t* const block = find_free(need);
    if (block == reinterpret_cast<uint32_t*>(heap_top)) {
        if (_sbrk(static_cast<ptrdiff_t>(need)) == reinterpret_cast<void*>(-1))
            return nullptr;
    } else if (*block > need) {
        // The rest stays behind as a free block of its own.
        *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(block) + need) = *block - need;
    }
    *block = need | in_use;
    return block + 1;
}

void free(void* data)
{
    if (data != nullptr)
        static_cast<uint32_t*>(data)[-1] &= ~in_use;
}

int _write(int, const char*, int len)
{
    // Nothing is attached to the C library's streams; the bytes are dropped.
    return len;
}

int _read(int, char*, int)
{
    return 0;
}

int _close(int)
{
    errno = EBADF;
    return -1;
}

int _fstat(int, struct stat* st)
{
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int)
{
    return 1;
}

int _lseek(int, int, int)
{
    errno = ESPIPE;
    return -1;
}

void _exit(int)
{
    for (;;) {
    }
}

int _kill(int, int)
{
    errno = EINVAL;
    return -1;
}

int _getpid()
{
    return 1;
}

}  // extern "C"
