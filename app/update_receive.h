// The logger's side of the update transfer (app/update_transfer.h).
#pragma once

// Takes frames until the image is complete (then resets, and does not
// return), the sender stops, or the link goes quiet or down.
void receive_update();

// At start-up, when the root holds WAYFARIX.BIN: a file that begins with the
// running application's own header is the installed image, and it becomes
// WAYFARIX.OLD (an older WAYFARIX.OLD removed first); any other is left for
// the updater.
void retire_installed_update();
