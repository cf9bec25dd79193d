#include "updater/image.h"

#include <cstring>

namespace {

constexpr uint32_t crc_polynomial = 0xEDB88320;

// The CRC register's change for a byte: a table built in RAM at the first
// use (1 KiB; the updater checks the whole application at every start, so
// one look-up a byte it is).
uint32_t crc_table[256];

void fill_crc_table()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ crc_polynomial : c >> 1;
        crc_table[i] = c;
    }
}

}  // namespace

app_check app_header_check(const app_header& h, uint32_t available)
{
    if (h.magic != app_magic)
        return app_check::not_an_image;
    if (h.chip != app_chip || h.base != app_base)
        return app_check::wrong_chip;
    if (h.length < app_header_size || h.length > app_max_size || h.length > available)
        return app_check::bad_length;
    return app_check::good;
}

uint32_t app_crc_start(const app_header& h)
{
    if (crc_table[1] == 0)
        fill_crc_table();
    app_header copy = h;
    copy.crc = 0;
    return app_crc_update(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(&copy), app_header_size);
}

uint32_t app_crc_update(uint32_t crc, const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t app_crc_final(uint32_t crc)
{
    return crc ^ 0xFFFFFFFF;
}

app_check app_image_check(const uint8_t* image, uint32_t available)
{
    if (available < app_header_size)
        return app_check::bad_length;
    app_header h;
    memcpy(&h, image, app_header_size);
    const app_check c = app_header_check(h, available);
    if (c != app_check::good)
        return c;
    const uint32_t crc = app_crc_update(app_crc_start(h), image + app_header_size, h.length - app_header_size);
    return app_crc_final(crc) == h.crc ? app_check::good : app_check::bad_crc;
}
