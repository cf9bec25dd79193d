// The resident updater: the first code after every reset.
//
// It checks the application in sectors 2-7 (header and CRC, see image.h),
// then looks in the card's root directory for the update file WAYFARIX.BIN.
// A file whose header and CRC are good and whose version differs from the
// installed one is programmed into the application's sectors through IAP
// (erase, copy, compare, the header's page last, so that a power cut leaves
// an image whose CRC fails and the file still on the card), read back and
// checked, then renamed WAYFARIX.OLD (with an older WAYFARIX.OLD there,
// the new application does that at its start); the new application starts. Without
// an update a good application starts at once. Without a good application
// and without a usable file the updater blinks stat1 and looks at the card
// again every few seconds.
//
// It runs with interrupts masked (crt0 built for it leaves IRQ off) and
// never enables one, so nothing is fetched from flash while IAP erases or
// programs. Its RAM ends below the IAP's 32 bytes (startup/updater.ld).
#include "board/board.h"
#include "storage/fat16_entry.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"
#include "updater/iap.h"
#include "updater/image.h"

#include <cstring>

namespace {

// The processor clock after Initialize() (4 x 14.7456 MHz), as IAP takes it.
constexpr uint32_t cclk_khz = 58982;
constexpr uint32_t page_size = 512;  // one card block, one IAP copy
constexpr int install_tries = 3;
// The card's clock while the updater reads it: PCLK / 8 = 7.37 MHz, within
// what every card takes after its initialisation (MMC 20 MHz, SD 25 MHz),
// so that looking through a FAT16 root directory of 512 entries at every
// start costs little; the application sets its own clock again.
constexpr uint8_t spi_divider_fast = 8;
// The no-application blink: stat1 on and off, then the card is read again.
constexpr uint32_t blink_count = 600000;
constexpr int blinks_between_looks = 20;

static_assert(page_size % iap_copy_boundary == 0 && app_base % page_size == 0, "pages keep IAP's boundary");
static_assert(app_header_size <= page_size, "the header lies in the first page");

// Word-aligned, as IAP's copy wants its RAM address.
uint32_t first_page[page_size / 4];
uint32_t page[page_size / 4];

const uint8_t* flash_at(uint32_t address)
{
    return reinterpret_cast<const uint8_t*>(address);
}

const app_header* installed()
{
    return reinterpret_cast<const app_header*>(flash_at(app_base));
}

bool application_good()
{
    return app_image_check(flash_at(app_base), app_max_size) == app_check::good;
}

// Up to page_size bytes of the file at its position into buf, the rest of
// the page 0xFF (as erased flash); false when the file ends early or a read
// fails.
bool read_page(fat16_file_struct* file, uint32_t* buf, uint32_t want)
{
    uint8_t* p = reinterpret_cast<uint8_t*>(buf);
    memset(p, 0xFF, page_size);
    const int16_t got = fat16_read_file(file, p, static_cast<uint16_t>(want));
    return got == static_cast<int16_t>(want);
}

uint32_t page_bytes(uint32_t offset, uint32_t length)
{
    return length - offset < page_size ? length - offset : page_size;
}

// The update file's header, checked with its CRC over the whole file.
// false for a file to refuse.
bool update_file_good(fat16_file_struct* file, app_header* h)
{
    const uint32_t size = static_cast<uint32_t>(fat16_file_size(file));
    if (size < app_header_size || !read_page(file, first_page, page_bytes(0, size)))
        return false;
    memcpy(h, first_page, app_header_size);
    if (app_header_check(*h, size) != app_check::good || h->length != size)
        return false;
    const uint8_t* first = reinterpret_cast<const uint8_t*>(first_page);
    uint32_t crc = app_crc_update(app_crc_start(*h), first + app_header_size, page_bytes(0, size) - app_header_size);
    for (uint32_t at = page_size; at < size; at += page_size) {
        if (!read_page(file, page, page_bytes(at, size)))
            return false;
        crc = app_crc_update(crc, reinterpret_cast<const uint8_t*>(page), page_bytes(at, size));
    }
    return app_crc_final(crc) == h->crc;
}

uint32_t sector_of(uint32_t address)
{
    return address / flash_sector_size;
}

bool program_page(uint32_t address, const uint32_t* buf)
{
    const uint32_t s = sector_of(address);
    const uint32_t ram = reinterpret_cast<uint32_t>(buf);
    return iap_call(iap_prepare, s, s, 0, 0) == iap_success &&
           iap_call(iap_copy, address, ram, page_size, cclk_khz) == iap_success &&
           iap_call(iap_compare, address, ram, page_size, 0) == iap_success;
}

bool erase_sectors(uint32_t length)
{
    const uint32_t last = sector_of(app_base + length - 1);
    for (uint32_t s = app_first_sector; s <= last; ++s) {
        if (iap_call(iap_prepare, s, s, 0, 0) != iap_success || iap_call(iap_erase, s, s, cclk_khz, 0) != iap_success)
            return false;
    }
    return true;
}

// Erases the sectors the image needs and programs it, its first page (the
// header) last; true when the flash then holds the file's image.
bool install(fat16_file_struct* file, const app_header& h)
{
    if (!read_page(file, first_page, page_bytes(0, h.length)) || !erase_sectors(h.length))
        return false;
    for (uint32_t at = page_size; at < h.length; at += page_size) {
        stat1_on();
        if (!read_page(file, page, page_bytes(at, h.length)) || !program_page(app_base + at, page))
            return false;
        stat1_off();
    }
    return program_page(app_base, first_page) && application_good() && installed()->crc == h.crc;
}

// The installed file becomes WAYFARIX.OLD. With an older WAYFARIX.OLD on
// the card it keeps its name instead: the updater does not free clusters.
// The application it starts removes the older file and renames this one
// (and a file of the installed version is never installed again).
void retire_update_file(fat16_file_struct* file)
{
    if (root_file_exists(retired_file_name))
        return;
    fat16_rename_short(fs, &file->dir_entry, retired_short_name);
    sd_raw_sync();
}

// A handle on the update file from its first byte; null without one.
fat16_file_struct* open_update()
{
    return root_open(update_file_name);
}

// Installs the update file when it is good and not the installed version;
// true when the flash then holds a good application. Every pass over the
// file reads it through a handle of its own.
bool update_from(bool good)
{
    app_header h;
    fat16_file_struct* file = open_update();
    const bool take = file != nullptr && update_file_good(file, &h) && !(good && h.version == installed()->version);
    fat16_close_file(file);
    if (!take)
        return good;
    for (int t = 0; t < install_tries; ++t) {
        file = open_update();
        const bool done = file != nullptr && install(file, h);
        if (done)
            retire_update_file(file);
        fat16_close_file(file);
        if (done)
            return true;
    }
    return false;
}

// Every handle of one look at the card given back, so that looking again
// and again takes no more memory.
void close_card()
{
    fat16_close_dir(dd);
    fat16_close(fs);
    partition_close(partition);
    dd = nullptr;
    fs = nullptr;
    partition = nullptr;
}

// The card's volume (its first partition, or the whole card) and its root
// directory, in the storage layers' program-wide handles.
bool mount_card()
{
    partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
    if (partition == nullptr)
        partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, -1);
    fs = fat16_open(partition);
    fat16_dir_entry_struct root = {};
    root.attributes = attr_directory;
    dd = fat16_open_dir(fs, &root);
    return dd != nullptr;
}

// Whether the update file can be in the root directory. On FAT16 the root
// directory is a fixed region of 512 slots, and its first slot never used
// (first byte 0) ends it; a pass over the 8.3 names up to that slot finds
// out from the first block or so, where the storage layers' search reads
// the whole region. On FAT32 their search stops at that slot itself.
bool update_may_be_there()
{
    if (fs->header.fat32)
        return true;
    static const uint8_t short_name[dir_name_length + dir_extension_length] = {'W', 'A', 'Y', 'F', 'A', 'R',
                                                                               'I', 'X', 'B', 'I', 'N'};
    const card_place root{fs->header.root_dir_block, 0};
    const uint32_t root_bytes = card_place_distance(root, fs->header.cluster_zero);
    for (uint32_t offset = 0; offset < root_bytes; offset += dir_slot_size) {
        const card_place at = card_place_after(root, offset);
        uint8_t slot[sizeof short_name];
        if (!fs->partition->device_read(at.block, at.at, slot, sizeof slot))
            return true;
        uint8_t same = 0;
        while (same < sizeof slot && slot[same] == short_name[same])
            ++same;
        if (same == sizeof slot)
            return true;
        if (slot[0] == slot_free)
            return false;
    }
    return true;
}

// Looks at the card and installs an update found there; true when the
// flash then holds a good application.
bool look_for_update(bool good)
{
    if (sd_raw_init() != 0 && (spi_set_clock_divider(spi_divider_fast), mount_card()) && update_may_be_there())
        good = update_from(good);
    close_card();
    return good;
}

// Leaves the card, its bus pins and the clock as they are after a reset,
// and enters the application at its reset vector.
[[noreturn]] void start_application()
{
    spi_set_control(0);
    spi_release_pins();
    card_select_output(0);
    stat1_off();
    clock_reset();
    reinterpret_cast<void (*)()>(app_vectors)();
    for (;;) {
    }
}

}  // namespace

int main()
{
    Initialize();
    bool good = application_good();
    for (;;) {
        good = look_for_update(good);
        if (good)
            start_application();
        for (int n = 0; n < blinks_between_looks; ++n) {
            stat1_on();
            busy_wait(blink_count);
            stat1_off();
            busy_wait(blink_count);
        }
    }
}
