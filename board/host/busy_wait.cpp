// The counted delay loop in the host build: the loop's clocks pass in
// virtual time, in steps from one chip event to the next, so that the
// receive interrupt and the end of the run are served on time meanwhile.
#include "board/board.h"
#include "board/host/run_control.h"
#include "board/lpc2138/timing.h"
#include "sim/world.h"

void busy_wait(uint32_t count)
{
    sim::Chip& chip = sim::world().chip;
    host::RunControl& rc = host::run_control();
    rc.idle_reads = 0;  // a delay is no polling loop
    sim::Time left = chip.cycles_to_time(uint64_t{count} * kBusyWaitCyclesPerIteration);
    unsigned stalled = 0;
    while (left > 0) {
        sim::Time start = chip.now();
        sim::Time target = start + left;
        sim::Time event = chip.next_event_time();
        if (event > start && event < target)
            target = event;
        if (target > rc.until)
            target = rc.until;
        chip.advance_to(target);
        sim::Time spent = chip.now() - start;
        left = spent >= left ? 0 : left - spent;
        // Time spent in the interrupt handler is not loop time.
        host::after_access();
        if (spent == 0 && ++stalled > 1000) {
            chip.advance_to(chip.now() + left);
            host::after_access();
            left = 0;
        } else if (spent != 0) {
            stalled = 0;
        }
    }
}
