/*
 * Both entry points hand their LED's switch functions to one shared busy-wait loop that never
 * returns.
 */
#include "app/blink.h"

#include "board/board.h"

namespace {

[[noreturn]] void blink_forever(void (*on)(), void (*off)(), uint32_t count)
{
    for (;;) {
        on();
        busy_wait(count);
        off();
        // A count of 800000 makes one full blink 1600000 counts long.
        busy_wait(count);
    }
}

}  // namespace

void blink_stat0_forever(uint32_t count)
{
    blink_forever(stat0_on, stat0_off, count);
}

void blink_stat2_forever(uint32_t count)
{
    blink_forever(stat2_on, stat2_off, count);
}
