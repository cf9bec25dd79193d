// The updater has no console: the storage layers' messages go nowhere.
#include "board/rprintf.h"

void rprintf(const char*, ...) {}
