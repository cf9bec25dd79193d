// Start-up, mode dispatch and the endless menu loop.
#include "app/main.h"

#include <cstring>

#include "app/blink.h"
#include "app/capture.h"
#include "app/continuous.h"
#include "app/interval.h"
#include "app/menus.h"
#include "app/module_setup.h"
#include "app/settings.h"
#include "app/update_receive.h"
#include "board/board.h"
#include "board/console.h"
#include "board/rprintf.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"
#include "updater/image.h"

char title[title_size] = {};

namespace {

void led_chase()
{
    for (int pass = 0; pass < 5; ++pass) {
        stat0_on();
        busy_wait(75000);
        stat0_off();
        stat1_on();
        busy_wait(75000);
        stat1_off();
        stat2_on();
        busy_wait(75000);
        stat2_off();
    }
}

constexpr uint32_t card_failure_count = 800000;
constexpr uint32_t log_file_failure_count = 750000;

// Leaves the name "LOGn.txt" in title, n in decimal without leading zeros
// (0 <= n <= max_log_number).
static_assert(max_log_number <= 999 && title_size >= 3 + 3 + 4 + 1, "LOG, three digits, .txt and NUL");
void set_log_name(int n)
{
    char* p = title;
    *p++ = 'L';
    *p++ = 'O';
    *p++ = 'G';
    if (n >= 100)
        *p++ = static_cast<char>('0' + n / 100);
    if (n >= 10)
        *p++ = static_cast<char>('0' + n / 10 % 10);
    *p++ = static_cast<char>('0' + n % 10);
    memcpy(p, ".txt", 5);
}

}  // namespace

int choose_log_name(bool* update_seen)
{
    // The first free name is taken, so a gap in the numbering is filled
    // first. With every name taken the title is the last one tried.
    const int n = root_first_free_number("LOG", ".txt", max_log_number, update_file_name, update_seen);
    if (n < -1)
        return -1;
    const bool found = n >= 0 && n <= max_log_number;
    set_log_name(found ? n : max_log_number);
    return found ? 1 : 0;
}

int main()
{
    Initialize();
    // The peripherals the logger never uses stay unpowered.
    set_peripheral_power(PCONP_USED);
    port = 1;
    setup_uart1(115200, 0);
    rprintf_devopen(put_char);
    led_chase();

    // A card that does not start, and one without a FAT volume we can
    // mount (exFAT, NTFS, no file system), are both no card for the logger.
    if (sd_raw_init() == 0 || openroot() != 0)
        blink_stat2_forever(card_failure_count);
    Log_init();
    test_code();
    led_chase();
    if (BT_active == 0)
        BT_off();

    bool logging = true;
    bool update_seen = false;
    const int named = choose_log_name(&update_seen);
    // A directory that could not be read is a card failure: a name that
    // looks free there may belong to a log.
    if (named < 0)
        blink_stat2_forever(card_failure_count);
    if (update_seen)
        retire_installed_update();
    if (named == 0) {
        // Every log name is taken: no log is overwritten. With the radio
        // module on, say so and go to the menus, where old logs can be
        // read and deleted; without it, show the file-failure blink.
        if (BT_active == 0)
            blink_stat2_forever(log_file_failure_count);
        port = 1;
        qprintf("\r\nNo free log file name: LOG0.txt to LOG254.txt all exist.\r\n", 0);
        logging = false;
    }

    if (logging) {
        fd = root_open_new(title);
        if (fd == nullptr)
            blink_stat2_forever(fat16_read_failed ? card_failure_count : log_file_failure_count);
        // The new directory entry goes to the card now: interval logging
        // re-initialises the card (and with it the cache) before it writes.
        sd_raw_sync();
        if (mode == 0) {
            mode_0();
        } else {
            setup_uart0(4800, 0);
            GPS_on();
            get_GPS(1);
            // A radio link during the first capture leads to the menus, after
            // the record when the capture completed it.
            if (capture_given_up == 0)
                store_GPS();
            if (capture_link_up == 0)
                mode_1();
        }
    }

    for (;;) {
        config_menu();
        change_settings();
    }
}
