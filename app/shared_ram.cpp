// The RAM shared by buffers that are never in use together (app/shared_ram.h).
#include "app/shared_ram.h"

shared_ram_struct shared_ram = {};
