// The application's own image on the chip: its header starts the
// application's sectors (startup/app_header.S, placed by the linker script).
#include "board/board.h"
#include "updater/image.h"

const uint8_t* application_header()
{
    return reinterpret_cast<const uint8_t*>(app_base);
}
