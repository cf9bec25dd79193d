// The counted delay on the chip.
//
// The loop is written in assembly so that neither the optimiser nor a
// compiler upgrade can drop or reshape it; its cost per iteration is then a
// property of these three instructions alone, the same in Thumb and in ARM
// state:
//
//   1: adds i, i, #1     1 cycle  (data processing, 1S)
//      cmp  i, count     1 cycle  (data processing, 1S)
//      bne  1b           3 cycles (taken branch, 2S + 1N)
//
// The loop is aligned to a 16-byte flash line, so with the memory
// accelerator fully enabled its six bytes (twelve in ARM state) are one line
// that stays in the accelerator's buffers and the 4-clock flash fetch time
// adds nothing: 5 processor cycles per iteration
// (kBusyWaitCyclesPerIteration). The last pass falls through the branch (1
// cycle), and the call, the zero test and the return add a fixed handful of
// cycles per call.
#include "board/board.h"
#include "board/lpc2138/timing.h"

static_assert(kBusyWaitCyclesPerIteration == 5, "timing.h must match the loop below");

// Whole and never inlined, cloned or split (noipa): the emulator charges a
// call's iterations at busy_wait's entry, so every delay must pass there.
__attribute__((noipa)) void busy_wait(uint32_t count)
{
    if (count == 0)
        return;
    uint32_t i = 0;
    __asm__ volatile(".syntax unified\n"
                     ".balign 16\n"
                     "1:\n\t"
                     "adds %0, %0, #1\n\t"
                     "cmp %0, %1\n\t"
                     "bne 1b\n"
                     : "+r"(i)
                     : "r"(count)
                     : "cc");
}
