// Interval logging and sleep.
#include "app/interval.h"

#include "app/blink.h"
#include "app/capture.h"
#include "app/settings.h"
#include "app/shared_ram.h"
#include "board/board.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

constexpr uint32_t seconds_per_day = 24u * 3600u;

// Wake sources for power_down: bit 7 the clock alarm, bits 0-3 EINT0-3.
constexpr uint8_t wake_alarm_or_link = 0x88;
constexpr uint8_t ext_link = 0x08;
constexpr uint8_t wake_trigger_or_link = 0x0A;
constexpr uint8_t ext_trigger_or_link = 0x0A;

bool interval_is_zero()
{
    return sec_delay + min_delay + hour_delay == 0;
}

bool link_up()
{
    return read_input(PIN_RADIO_CONNECTED) != 0;
}

void raise_waas_request()
{
    if (WAAS == 1)
        set_WAAS = 1;
}

// The interval sleep. false when a radio link ended it.
bool interval_sleep()
{
    GPS_off();
    uint8_t h = 0;
    uint8_t m = 0;
    uint8_t s = 0;
    rtc_get_time(&h, &m, &s);
    uint8_t ah = 0;
    uint8_t am = 0;
    uint8_t as = 0;
    interval_alarm(h, m, s, &ah, &am, &as);
    rtc_set_alarm(ah, am, as);
    set_peripheral_power(PCONP_RTC_ONLY);
    rtc_alarm_interrupt(1);
    power_down(wake_alarm_or_link, ext_link);
    set_peripheral_power(PCONP_ALL);
    Initialize();
    setup_uart0(4800, 0);
    setup_uart1(115200, 0);
    rtc_alarm_interrupt(0);
    if (read_input(PIN_RADIO_CONNECTED) != 0)
        return false;
    GPS_on();
    raise_waas_request();
    return true;
}

// The second sleep of mode 2. false when the trigger input ended logging.
bool trigger_sleep()
{
    stat0_off();
    stat1_off();
    stat2_off();
    GPS_off();
    rtc_alarm_interrupt(0);
    set_peripheral_power(PCONP_NONE);
    power_down(wake_trigger_or_link, ext_trigger_or_link);
    set_peripheral_power(PCONP_ALL);
    Initialize();
    setup_uart0(4800, 0);
    if (read_input(PIN_TRIGGER) != 0)
        return false;
    GPS_on();
    sd_raw_init();
    raise_waas_request();
    return true;
}

}  // namespace

void interval_alarm(uint8_t hour, uint8_t minute, uint8_t second, uint8_t* alarm_hour, uint8_t* alarm_minute,
                    uint8_t* alarm_second)
{
    const uint32_t length = hour_delay * 3600u + min_delay * 60u + sec_delay;
    const uint32_t t = (hour * 3600u + minute * 60u + second + length) % seconds_per_day;
    *alarm_hour = static_cast<uint8_t>(t / 3600u);
    *alarm_minute = static_cast<uint8_t>(t / 60u % 60u);
    *alarm_second = static_cast<uint8_t>(t % 60u);
}

void store_GPS()
{
    stat2_on();
    const bool card_released = !interval_is_zero();
    if (card_released) {
        card_pins_on();
        busy_wait(300000);
        if (sd_raw_init() == 0) {
            stat2_off();
            GPS_off();
            stat1_on();
            blink_stat0_forever(800000);
        }
    }
    // An empty record (no sentence type selected) is nothing to write; the
    // file layer refuses a zero length, which is not a card failure.
    if (stringSize > 0) {
        // A short count is a record the card did not take whole.
        const int16_t written =
            fat16_write_file(fd, reinterpret_cast<const uint8_t*>(GPS_short), static_cast<uint16_t>(stringSize));
        if (written != stringSize)
            blink_stat0_forever(800000);
    }
    sd_raw_sync();
    if (card_released)
        card_pins_off();
    stat2_off();
}

void mode_1()
{
    for (;;) {
        // Without a sleep between records the link is looked at here.
        if (interval_is_zero() ? link_up() : !interval_sleep())
            return;
        while (read_input(PIN_LOG_ENABLE) == 0) {
            if (link_up())
                return;
            stat0_on();
            busy_wait(500000);
            stat0_off();
            busy_wait(500000);
        }
        if (mode == 2 && !trigger_sleep())
            return;
        get_GPS(0);
        // A record completed after the link came up is stored; then the menus.
        if (capture_given_up == 0)
            store_GPS();
        if (capture_link_up != 0)
            return;
    }
}
