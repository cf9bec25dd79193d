/* The constant words of the application header, for image.h and for the
 * header the application's startup code assembles (startup/app_header.S). */
#pragma once

#define WAYFARIX_APP_MAGIC 0x41584657 /* "WFXA" */
#define WAYFARIX_APP_CHIP 0x3331324C  /* "L213": LPC213x, updater layout */
