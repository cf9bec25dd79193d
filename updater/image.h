// The flash layout of the logger and the header of its application image.
//
// Flash of the smallest family member (32 KiB, sectors 0-7 of 4 KiB):
//   sectors 0-1  0x0000-0x1FFF  the resident updater (never erased by it)
//   sectors 2-7  0x2000-0x7FFF  the application: header, vectors, code
// The application image starts with the 32-byte header below, written by
// the build (tools/app_image.py fills in the CRC); its exception vectors
// follow at app_vectors. The update file WAYFARIX.BIN on the card is this
// same image, byte for byte.
//
// The CRC is the common CRC-32 (reflected polynomial 0xEDB88320, start and
// final value 0xFFFFFFFF, as zlib's crc32) over the `length` bytes of the
// image from its header, with the header's crc word counted as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/image_words.h"

constexpr uint32_t flash_sector_size = 4096;
constexpr uint32_t updater_base = 0x0000;
constexpr uint32_t updater_size = 2 * flash_sector_size;
constexpr uint32_t app_base = updater_base + updater_size;
constexpr uint32_t app_first_sector = app_base / flash_sector_size;
constexpr uint32_t app_last_sector = 7;
constexpr uint32_t app_max_size = (app_last_sector + 1) * flash_sector_size - app_base;
// The code-read-protection word of the boot loader: no image may put one
// of its values there (the updater never writes sector 0).
constexpr uint32_t crp_word_address = 0x1FC;

// The update file in the card's root directory, and the name an installed
// one is given (by the updater, or by the application it installed).
constexpr char update_file_name[] = "WAYFARIX.BIN";
constexpr char retired_file_name[] = "WAYFARIX.OLD";
// The same name as the 11 bytes of its 8.3 slot.
constexpr char retired_short_name[] = "WAYFARIXOLD";
constexpr bool same_short_name(const char* name, const char* slot)
{
    for (; *name != 0; ++name) {
        if (*name != '.' && *slot++ != *name)
            return false;
    }
    return *slot == 0;
}
static_assert(same_short_name(retired_file_name, retired_short_name), "one name in two forms");

constexpr uint32_t app_magic = WAYFARIX_APP_MAGIC;
constexpr uint32_t app_chip = WAYFARIX_APP_CHIP;

struct app_header {
    uint32_t magic;
    uint32_t chip;
    uint32_t base;     // where the image is programmed (app_base)
    uint32_t length;   // bytes of the image, header included
    uint32_t version;  // major << 24 | minor << 16 | patch
    uint32_t crc;
    uint32_t reserved[2];
};
constexpr uint32_t app_header_size = 32;
constexpr uint32_t app_crc_offset = 20;
constexpr uint32_t app_vectors = app_base + app_header_size;
static_assert(sizeof(app_header) == app_header_size, "the header is eight words");
static_assert(offsetof(app_header, crc) == app_crc_offset, "the CRC is the sixth word");
static_assert(app_base % flash_sector_size == 0, "the application starts on a sector");

enum class app_check : uint8_t {
    good,
    not_an_image,  // no header of ours: another program, erased or torn flash
    wrong_chip,
    bad_length,  // shorter than its header, longer than the application's sectors, or than the file
    bad_crc,
};

// The header's fields against the layout; `available` is how many bytes the
// image can have (the file's size, or app_max_size in flash). The CRC is the
// caller's: app_crc_start() then app_crc_update() over the rest.
app_check app_header_check(const app_header& h, uint32_t available);
// The CRC register after the header (with its crc word as 0).
uint32_t app_crc_start(const app_header& h);
uint32_t app_crc_update(uint32_t crc, const uint8_t* p, uint32_t n);
uint32_t app_crc_final(uint32_t crc);
// The check of a whole image in memory (its first app_header_size bytes the
// header), CRC included.
app_check app_image_check(const uint8_t* image, uint32_t available);
