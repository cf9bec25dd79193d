// The chip's in-application programming entry (IAP): its commands, status
// codes and the calls the updater makes.
//
// The entry is a Thumb routine in the boot loader at iap_entry, called with
// a five-word command table and a three-word result table. While it erases
// or programs, flash cannot be read: the caller keeps interrupts off (the
// updater never enables them). It uses the top 32 bytes of on-chip RAM and
// up to 128 bytes of the caller's stack; startup/updater.ld keeps both free.
#pragma once

#include <cstdint>

constexpr uint32_t iap_entry = 0x7FFFFFF1;
constexpr uint32_t iap_ram_reserved = 32;
constexpr uint32_t iap_stack_use = 128;

enum iap_command : uint32_t {
    iap_prepare = 50,       // start sector, end sector
    iap_copy = 51,          // flash address, RAM address, bytes, CCLK kHz
    iap_erase = 52,         // start sector, end sector, CCLK kHz
    iap_blank_check = 53,   // start sector, end sector
    iap_read_part_id = 54,  // -
    iap_read_boot_version = 55,
    iap_compare = 56,  // address 1, address 2, bytes
};

enum iap_status : uint32_t {
    iap_success = 0,
    iap_invalid_command = 1,
    iap_src_addr_error = 2,
    iap_dst_addr_error = 3,
    iap_src_addr_not_mapped = 4,
    iap_dst_addr_not_mapped = 5,
    iap_count_error = 6,
    iap_invalid_sector = 7,
    iap_sector_not_blank = 8,
    iap_sector_not_prepared = 9,
    iap_compare_error = 10,
    iap_busy = 11,
};

// The sizes copy accepts, and the boundary its flash address keeps.
constexpr uint32_t iap_copy_boundary = 256;

// One IAP command; the status word of its result.
uint32_t iap_call(uint32_t command, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3);
