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
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>

extern "C" {

extern char __heap_start;
extern char __ram_end;

static char* heap_top = nullptr;
static int errno_value = 0;

// errno is one plain word: nothing here runs in parallel with anything that
// sets it.
int* __errno() { return &errno_value; }

void* _sbrk(ptrdiff_t increment) {
  if (heap_top == nullptr) heap_top = &__heap_start;
  char* previous = heap_top;
  uintptr_t room = reinterpret_cast<uintptr_t>(&__ram_end) - reinterpret_cast<uintptr_t>(heap_top);
  uintptr_t used = reinterpret_cast<uintptr_t>(heap_top) - reinterpret_cast<uintptr_t>(&__heap_start);
  if ((increment > 0 && static_cast<uintptr_t>(increment) > room) ||
      (increment < 0 && static_cast<uintptr_t>(-increment) > used)) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  heap_top += increment;
  return previous;
}

namespace {

// A block's header word: its length in bytes (header included, a multiple of
// block_align) and, in bit 0, whether it is in use. Block data starts
// block_align-aligned: the first header sits one word above the aligned
// heap start, and every length keeps that.
constexpr uint32_t in_use = 1;
constexpr uint32_t header_size = 4;
constexpr uint32_t block_align = 8;
static_assert(alignof(max_align_t) <= block_align, "block data must suit every type");

uint32_t* first_block = nullptr;

uint32_t* next_block(uint32_t* block) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(block) + (*block & ~in_use));
}

}  // namespace

void* malloc(size_t size) {
  const uintptr_t heap_bytes = reinterpret_cast<uintptr_t>(&__ram_end) - reinterpret_cast<uintptr_t>(&__heap_start);
  if (size > heap_bytes) {
    errno = ENOMEM;
    return nullptr;
  }
  if (first_block == nullptr) {
    void* start = _sbrk(header_size);
    if (start == reinterpret_cast<void*>(-1)) return nullptr;
    first_block = reinterpret_cast<uint32_t*>(heap_top);
  }
  const uint32_t need = (static_cast<uint32_t>(size) + header_size + block_align - 1) & ~(block_align - 1);
  uint32_t* const end = reinterpret_cast<uint32_t*>(heap_top);
  uint32_t* block = first_block;
  uint32_t length = 0;
  for (; block != end; block = next_block(block)) {
    if ((*block & in_use) != 0) continue;
    uint32_t* after = next_block(block);
    while (after != end && (*after & in_use) == 0) {
      *block += *after;
      after = next_block(block);
    }
    length = *block;
    if (length >= need) break;
    if (after == end) break;  // the last block is free: the break grows it
  }
  if (block == end || length < need) {
    // Past the last block, or a free last block too short: the break moves
    // by what is missing.
    const uint32_t missing = block == end ? need : need - length;
    if (_sbrk(static_cast<ptrdiff_t>(missing)) == reinterpret_cast<void*>(-1)) return nullptr;
    length = need;
  } else if (length - need >= block_align) {
    // The rest stays behind as a free block of its own.
    *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(block) + need) = length - need;
    length = need;
  }
  *block = length | in_use;
  return block + 1;
}

void free(void* data) {
  if (data == nullptr) return;
  static_cast<uint32_t*>(data)[-1] &= ~in_use;
}

int _write(int, const char*, int len) {
  // Nothing is attached to the C library's streams; the bytes are dropped.
  return len;
}

int _read(int, char*, int) { return 0; }

int _close(int) {
  errno = EBADF;
  return -1;
}

int _fstat(int, struct stat* st) {
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int) { return 1; }

int _lseek(int, int, int) {
  errno = ESPIPE;
  return -1;
}

void _exit(int) {
  for (;;) {
  }
}

int _kill(int, int) {
  errno = EINVAL;
  return -1;
}

int _getpid() { return 1; }

}  // extern "C"
