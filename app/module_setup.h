// Start-up set-up of the receiver and the radio module.
#pragma once

// Starts the clock and waits for its first tick, switches the receiver to
// WAAS and waits for its answer, then names the radio module. Every wait is
// unbounded; the LED of the stage that hangs stays lit (stat2 clock,
// stat0 receiver, stat1 radio module).
void test_code();
