// The file manager's view of the root directory's names: files and
// directories by their long name or their 8.3 name, the volume label
// passed over (it is no file), and each entry's whole long name.
#pragma once

#include <cstdint>

#include "storage/rootdir.h"

// Name buffers of next_root_entry: the whole long name (255 characters)
// and an 8.3 name with its dot, each with its NUL.
constexpr uint16_t whole_name_size = 256;
constexpr uint8_t short_name_size = 13;

// 1 with the file or directory named `name` (its long name, or its 8.3
// name such as "HOLIDA~1.JPG", which opens exactly that entry) in
// dir_entry; 0 when there is none. The read position is left at the start.
uint8_t find_root_entry(const char* name);
// 1 with the next file or directory of the root in dir_entry, its whole
// long name and its 8.3 name (each left out for a null buffer, the whole
// name read again from the card when asked for); 0 at the end (the read position is then at
// the start again). fat16_reset_dir(dd) starts from the first entry.
uint8_t next_root_entry(char* whole_name, char* short_name);
