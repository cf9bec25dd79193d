// The logger's side of the update transfer (app/update_transfer.h).
#pragma once

// Takes frames until the image is complete (then resets, and does not
// return), the sender stops, or the link goes quiet or down.
void receive_update();
