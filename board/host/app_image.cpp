// The application's own image in the host build. The simulated chip has no
// flash image, so the header is one of ours that names the chip and the
// layout and no image (length, version and CRC 0): no update file built for
// the chip is ever the running application here; a test writes this header
// into a file to make one.
#include "board/board.h"
#include "updater/image.h"

const uint8_t* application_header()
{
    static const app_header header = {app_magic, app_chip, app_base, 0, 0, 0, {0, 0}};
    return reinterpret_cast<const uint8_t*>(&header);
}
