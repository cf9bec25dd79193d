// Console menus. All text goes to the radio port; keys are read from the
// port that `port` selects.
#include "app/menus.h"

#include <cstdint>
#include <cstring>

#include "app/continuous.h"
#include "app/file_names.h"
#include "app/menu_text.h"
#include "app/settings.h"
#include "app/settings_table.h"
#include "app/shared_ram.h"
#include "app/update_receive.h"
#include "app/update_transfer.h"
#include "board/board.h"
#include "board/console.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

char tempbuffer[name_entry_max + 1] = {};

namespace {

constexpr char key_stop_pass_through = 19;  // control-S
char test_log_name[] = "Testlog.txt";

void print(const char* text)
{
    qprintf(text, 0);
}

// A name as it is, '%' and all (print() takes its text as a format).
void put_text(const char* text)
{
    while (*text != 0)
        put_char(*text++);
}

char read_key()
{
    return port == 1 ? getc2() : get_char();
}

void leds_on()
{
    stat0_on();
    stat1_on();
    stat2_on();
}

// The file handle that logging or a test log left open is given back
// before the menu offers its choices: the next read or test log takes a
// new one, and nothing writes through the old one any more.
void release_file()
{
    if (fd == nullptr)
        return;
    fat16_close_file(fd);
    fd = nullptr;
}

void leds_off()
{
    stat0_off();
    stat1_off();
    stat2_off();
}

// Up to 50 characters from the radio port, echoed; CR or LF ends the entry
// and is neither stored nor echoed. Returns the number stored.
int enter_name(const char* prompt)
{
    std::memset(tempbuffer, 0, sizeof tempbuffer);
    print(prompt);
    int n = 0;
    while (n < name_entry_max) {
        const char c = getc2();
        if (c == '\r' || c == '\n')
            break;
        put_char(c);
        tempbuffer[n++] = c;
    }
    return n;
}

void print_menu()
{
    print(file_manager_menu_text());
}

// Each name as the entry holds it (a long name's first characters), the
// volume label left out.
void read_directory()
{
    print("\r\n\r\n");
    fat16_reset_dir(dd);
    while (next_root_entry(nullptr, nullptr)) {
        put_text(dir_entry.long_name);
        print("\n\r");
    }
    print("\r\n\r\n");
}

// The file named `name` (long or 8.3 name), or null; never the label.
fat16_file_struct* open_by_name(const char* name)
{
    return find_root_entry(name) ? fat16_open_file(fs, &dir_entry) : nullptr;
}

void put_unsigned(uint32_t v)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        put_char(digits[--n]);
}

// The file is read a card block at a time: the console is kept busy while
// the next block comes from the card. The two readers are never inlined:
// their chunk would otherwise sit in the menu loop's frame, under the
// deeper calls of every other option (Format's among them).
constexpr uint16_t read_chunk = 128;

void tool_listing()
{
    print(tool_list_begin());
    char* const whole_name = shared_ram.apart.whole_name;
    char short_name[short_name_size];
    fat16_reset_dir(dd);
    while (next_root_entry(whole_name, short_name)) {
        put_char((dir_entry.attributes & attr_directory) != 0 ? 'd' : 'f');
        put_char(' ');
        put_unsigned(dir_entry.file_size);
        put_char(' ');
        put_text(short_name);
        put_char(' ');
        put_text(whole_name);
        print("\r\n");
    }
    print(tool_list_end());
}

__attribute__((noinline)) void tool_read()
{
    enter_name(tool_read_prompt());
    fd = open_by_name(tempbuffer);
    if (fd == nullptr) {
        print(tool_no_file());
        return;
    }
    uint32_t left = static_cast<uint32_t>(fat16_file_size(fd));
    print(tool_read_size());
    put_unsigned(left);
    print("\r\n");
    // The size is promised: what the card cannot give goes as zeros, and
    // the end says so.
    bool failed = false;
    // The file goes 16 bytes per wait through the radio port's transmit
    // FIFO (switching it on empties it: the size line goes out first) while
    // the card runs at its fast clock (set back after the file; the menu
    // loop sets the FIFO back).
    while (uart1_tx_empty() == 0) {
    }
    uart1_fifo_on();
    sd_raw_fast_clock(1);
    while (left > 0) {
        uint8_t chunk[read_chunk];
        const uint16_t want = left < read_chunk ? static_cast<uint16_t>(left) : read_chunk;
        int16_t got = failed ? 0 : fat16_read_file(fd, chunk, want);
        if (got <= 0) {
            failed = true;
            std::memset(chunk, 0, want);
            got = static_cast<int16_t>(want);
        }
        put_bytes(chunk, static_cast<uint16_t>(got));
        left -= static_cast<uint32_t>(got);
    }
    sd_raw_fast_clock(0);
    release_file();
    sd_raw_sync();
    print(failed ? tool_read_failed() : tool_read_ok());
}

// false when the file could not be opened (the menu then returns).
__attribute__((noinline)) bool read_file()
{
    const int n = enter_name(read_prompt());
    print("\r\n\r\n");
    fd = open_by_name(tempbuffer);
    if (fd == nullptr) {
        print("\r\nFailed to open file.\r\n");
        return false;
    }
    if (n != 0) {
        int16_t got = 0;
        do {
            uint8_t chunk[read_chunk];
            got = fat16_read_file(fd, chunk, read_chunk);
            if (got < 0) {
                qprintf("\r\n\r\nFailed to read %d\r\n\r\n", got);
                break;
            }
            for (int16_t i = 0; i < got; ++i)
                if (chunk[i] != 0)
                    put_char(static_cast<char>(chunk[i]));
        } while (got > 0);
    }
    fat16_close_file(fd);
    fd = nullptr;
    sd_raw_sync();
    print("\r\n\r\nEnd.\r\n\r\n");
    return true;
}

void delete_file()
{
    enter_name(delete_prompt());
    if (find_root_entry(tempbuffer) && fat16_delete_file(fs, &dir_entry))
        print("\r\nDone.\r\n");
    else
        print("\r\nFailed.\r\n");
    sd_raw_sync();
}

void listen_to_gps()
{
    leds_off();
    // A test log run before in this visit leaves the receiver on; the
    // pass-through polls the port, so the interrupt goes off first and what
    // the port held since the test log ended is dropped.
    setup_uart0(4800, 0);
    uart0_clear_rx_fifo();
    GPS_on();
    for (;;) {
        if (uart0_rx_ready() != 0)
            uart1_write(uart0_read());
        if (uart1_rx_ready() != 0) {
            const uint8_t c = uart1_read();
            if (c == key_stop_pass_through)
                break;
            while (uart0_tx_empty() == 0) {
            }
            uart0_write(c);
        }
    }
    GPS_off();
    leds_on();
}

// false when the test log could not be created (the menu then returns).
bool test_log()
{
    leds_off();
    // A test log made before goes first, so no part of it stays behind a
    // shorter new one.
    root_delete(test_log_name);
    fd = root_open_new(test_log_name);
    if (fd == nullptr) {
        print("\r\nError creating Testlog.txt, can't create new file.\n\r");
        leds_on();
        return false;
    }
    sd_raw_sync();
    print("\r\nYour Wayfarix will now create a new GPS log file on your SD card\r\n"
          "\r\ncalled Testlog.txt. To stop and return to the menu, press the space bar.\r\n");
    check_BT = 0;
    // The receiver may have been on since logging or a test log before
    // ended: what the port holds from then is not part of this log.
    uart0_clear_rx_fifo();
    mode_0();
    check_BT = 1;
    port = 1;
    leds_on();
    return true;
}

void change_settings_file()
{
    if (root_delete(config_file_name) == 0)
        print("\r\n\r\nGLOGCON.txt deleted.\r\n\r\n");
    else
        print("\r\n\r\nCould not delete GLOGCON.txt.\r\n\r\n");
    print("Here comes the settings menu...\r\n\r\r\n");
    sd_raw_sync();
}

[[noreturn]] void reset_logger()
{
    leds_off();
    print(reset_text());
    // The watchdog would cut off what the radio port has still to send.
    while (uart1_tx_empty() == 0) {
    }
    watchdog_reset();
}

void print_settings_menu()
{
    print(settings_menu_title_text());
    char value[setting_value_max + 1];
    for (uint8_t row = 0; row < setting_count; ++row) {
        put_char('1' + row);
        print(settings_menu_change_text());
        print(setting_at(row).menu_name);
        print(settings_menu_currently_text());
        value[setting_value_text(row, value)] = 0;
        print(value);
        print("\r\n");
    }
    print(settings_menu_return_text());
}

void print_on_off(const char* label, uint8_t bit)
{
    print(label);
    print((log_what & bit) != 0 ? "on\r\n" : "off\r\n");
}

void log_what_menu()
{
    for (;;) {
        print(log_what_menu_text());
        print_on_off("1) RMC ", 0x20);
        print_on_off("2) GGA ", 0x10);
        print_on_off("3) GSA ", 0x08);
        print_on_off("4) GSV ", 0x04);
        print(log_what_quit_text());
        switch (getc2()) {
            case '1':
                log_what ^= 0x20;
                break;
            case '2':
                log_what ^= 0x10;
                break;
            case '3':
                log_what ^= 0x08;
                break;
            case '4':
                log_what ^= 0x04;
                break;
            case '9':
                return;
            default:
                break;
        }
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The next digit key, echoed; other keys are not taken.
uint8_t digit_key()
{
    char c = getc2();
    while (!is_digit(c))
        c = getc2();
    put_char(c);
    return static_cast<uint8_t>(c - '0');
}

uint8_t two_digit_keys()
{
    const uint8_t tens = digit_key();
    return static_cast<uint8_t>(tens * 10 + digit_key());
}

constexpr uint8_t most_minutes = 59;  // and seconds

// Six digits, the colons put in after the second and the fourth. A time the
// file does not hold as typed (minutes or seconds above 59, more than 24
// hours) is refused: the prompt comes again.
void time_entry()
{
    const uint8_t most_hours = setting_at(setting_interval).high;
    for (;;) {
        print(time_prompt_text());
        const uint8_t h = two_digit_keys();
        put_char(':');
        const uint8_t m = two_digit_keys();
        put_char(':');
        const uint8_t s = two_digit_keys();
        if (m <= most_minutes && s <= most_minutes && (h < most_hours || (h == most_hours && m == 0 && s == 0))) {
            hour_delay = h;
            min_delay = m;
            sec_delay = s;
            return;
        }
    }
}

// Digits up to <enter>; other keys are not taken. An entry without a digit
// leaves the holdoff as it was; one outside the range the file holds is
// refused: the prompt comes again.
void holdoff_entry()
{
    const setting_row& row = setting_at(setting_holdoff);
    for (;;) {
        print(holdoff_prompt_text());
        bool any = false;
        int32_t value = 0;
        for (;;) {
            const char c = getc2();
            if (c == '\r' || c == '\n') {
                put_char(c);
                break;
            }
            if (!is_digit(c))
                continue;
            put_char(c);
            // Held above the range, however many digits are typed.
            if (value <= row.high)
                value = value * 10 + (c - '0');
            any = true;
        }
        if (!any)
            return;
        if (value >= row.low && value <= row.high) {
            holdoff = value;
            return;
        }
    }
}

void save_settings()
{
    print(saving_settings_text());
    // The file is rewritten only when there is none; when the file manager
    // returned early it is still there and would be read back over the
    // choices just made, so it goes first.
    root_delete(config_file_name);
    sd_raw_sync();
    if (save_config() == 0)
        print("\r\nCould not save the config file.\r\n\r\n");
}

}  // namespace

void config_menu()
{
    setup_uart0(4800, 0);
    setup_uart1(115200, 0);
    GPS_off();
    port = 1;
    sd_raw_init();
    leds_on();
    busy_wait(1000000);
    print("\r\n\r\n");

    for (;;) {
        release_file();
        print_menu();
        uart1_clear_rx_fifo();
        switch (read_key()) {
            case '1':
                read_directory();
                break;
            case '2':
                if (!read_file())
                    return;
                break;
            case '3':
                delete_file();
                break;
            case '4':
                root_format();
                break;
            case '5':
                listen_to_gps();
                break;
            case '6':
                if (!test_log())
                    return;
                break;
            case '7':
                change_settings_file();
                return;
            case '9':
                reset_logger();
            case tool_list_key:
                tool_listing();
                break;
            case tool_read_key:
                tool_read();
                break;
            case update_key:
                receive_update();
                break;
            default:
                break;
        }
    }
}

void change_settings()
{
    for (;;) {
        print_settings_menu();
        uart1_clear_rx_fifo();
        switch (getc2()) {
            case '1':
                mode = static_cast<uint8_t>(mode >= 2 ? 0 : mode + 1);
                break;
            case '2':
                log_what_menu();
                break;
            case '3':
                time_entry();
                break;
            case '4':
                holdoff_entry();
                break;
            case '5':
                print("\r\n");
                WAAS = WAAS == 0 ? 1 : 0;
                break;
            case '6':
                print("\r\n");
                BT_active = BT_active == 0 ? 1 : 0;
                break;
            case '9':
                save_settings();
                return;
            default:
                break;
        }
    }
}
