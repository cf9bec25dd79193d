// The C library's hooks on the chip: the heap and the file calls.
//
// The heap starts at the top of the stack area (after .data, .bss and the
// mode stacks, see startup/lpc2138.ld) and grows up to the end of RAM; a
// request that would pass the end fails with ENOMEM instead of running into
// memory that is not there. There is no file system below the C library:
// the firmware reaches the card through its own storage layers, so the file
// calls are minimal stubs that report "no such thing".
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

extern "C" {

extern char __heap_start;
extern char __ram_end;

static char* heap_top = nullptr;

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
