/* The application's header, the first 32 bytes of its image (the layout is
 * updater/image.h). The build fills in the CRC (tools/app_image.py); the
 * version comes from the build (WAYFARIX_VERSION_CODE). */
#include "updater/image_words.h"

    .section .app_header, "a", %progbits
    .global app_header_words
app_header_words:
    .word   WAYFARIX_APP_MAGIC
    .word   WAYFARIX_APP_CHIP
    .word   __app_start
    .word   __app_length
    .word   WAYFARIX_VERSION_CODE
    .word   0                       /* CRC-32, filled in after the link */
    .word   0, 0
