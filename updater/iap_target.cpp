/*
 * Passes one command to the boot loader's entry and returns the first word it answers.
 */
#include "updater/iap.h"

uint32_t iap_call(uint32_t command, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3)
{
    uint32_t table[5] = {command, p0, p1, p2, p3};
    uint32_t result[3] = {iap_busy, 0, 0};
    using entry = void (*)(uint32_t*, uint32_t*);
    reinterpret_cast<entry>(iap_entry)(table, result);
    return result[0];
}
