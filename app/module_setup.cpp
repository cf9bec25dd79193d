// Receiver and radio module set-up.
#include "app/module_setup.h"

#include <cstdint>

#include "board/board.h"
#include "board/console.h"

namespace {

// Reads GPS-port bytes until each character of want has come, in order;
// anything in between is discarded.
void wait_gps_sequence(const char* want)
{
    for (; *want != 0; ++want) {
        while (get_char() != *want) {
        }
    }
}

void wait_radio_byte(char want)
{
    while (getc2() != want) {
    }
}

void wait_first_tick()
{
    uint8_t h = 0;
    uint8_t m = 0;
    uint8_t first = 0;
    rtc_get_time(&h, &m, &first);
    stat2_on();
    uint8_t s = first;
    while (s == first)
        rtc_get_time(&h, &m, &s);
    stat2_off();
}

}  // namespace

void test_code()
{
    stat0_off();
    stat1_off();
    stat2_off();
    setup_uart0(4800, 0);
    rtc_set_time(0, 0, 0);
    wait_first_tick();

    // The receiver: WAAS on, whatever the setting says.
    port = 0;
    GPS_on();
    stat0_on();
    busy_wait(5000000);
    qprintf("$PSRF151,01*0F", 0);
    put_char('\r');
    put_char('\n');
    wait_gps_sequence("NMEA151");
    GPS_off();
    stat0_off();

    // The radio module: command mode, then its name.
    BT_on();
    port = 1;
    stat1_on();
    for (int i = 0; i < 4; ++i)
        busy_wait(1000000);
    qprintf("$$$", 0);
    wait_radio_byte('D');
    qprintf("SI,0012\r", 0);
    wait_radio_byte('K');
    qprintf("SN,Wayfarix\r", 0);
    wait_radio_byte('K');
    qprintf("---", 0);
    stat1_off();
}
