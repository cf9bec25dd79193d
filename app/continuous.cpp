// Continuous logging.
//
// The receive handler owns RX_in, the two halves and the raising of their
// flags; the loop only clears a flag once its half is on the card. When the
// card falls behind, the handler would come back to a half that is still
// flagged: it then drops the new bytes (and counts them) instead of
// overwriting data that has not been written yet. A full half is read for
// the receiver's time (the dates of the log) before it is written, so the
// log's entry carries the time of the last RMC sentence in it.
#include "app/continuous.h"

#include "app/blink.h"
#include "app/gps_time.h"
#include "app/settings.h"
#include "board/console.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

uint8_t RX_array1[rx_half_size] = {};
uint8_t RX_array2[rx_half_size] = {};
volatile int16_t RX_in = 0;
volatile uint8_t log_array1 = 0;
volatile uint8_t log_array2 = 0;
uint8_t check_BT = 1;
volatile uint32_t overrun_bytes = 0;

WAYFARIX_IRQ_HANDLER void UART0ISR()
{
    const uint8_t c = uart0_read();
    int16_t in = RX_in;
    // Zero bytes are neither stored nor counted.
    if (c != 0) {
        if (in < rx_half_size) {
            if (log_array1 != 0) {
                ++overrun_bytes;
            } else {
                RX_array1[in] = c;
                ++in;
                if (in == rx_half_size)
                    log_array1 = 1;
            }
        } else if (log_array2 != 0) {
            ++overrun_bytes;
        } else {
            RX_array2[in - rx_half_size] = c;
            ++in;
            if (in == 2 * rx_half_size) {
                log_array2 = 1;
                in = 0;
            }
        }
    }
    RX_in = in;
    (void)uart0_read_iir();
    vic_end_interrupt();
}

namespace {

void write_half(const uint8_t* half, const char* failure_message)
{
    // A short count is a failure too: the card refused a block or is gone.
    if (fat16_write_file(fd, half, static_cast<uint16_t>(rx_half_size)) != rx_half_size) {
        port = 1;
        qprintf(failure_message, 0);
        blink_stat2_forever(500000);
    }
    sd_raw_sync();
}

void send_waas_command()
{
    port = 0;
    stat0_on();
    qprintf("$PSRF151,01*0F", 0);
    put_char('\r');
    put_char('\n');
    port = 1;
    WAAS = 0;
    busy_wait(120000);
    stat0_off();
}

// After the interrupt is off: everything received that is not on the card
// yet goes out, oldest first. A half still flagged at the position the
// handler points into is older than the other half (the handler stopped
// there for the overrun), so it goes first; a partly filled half goes last.
void write_out_rest()
{
    const int16_t in = RX_in;
    const bool in_first = in < rx_half_size;
    volatile uint8_t& current_flag = in_first ? log_array1 : log_array2;
    volatile uint8_t& other_flag = in_first ? log_array2 : log_array1;
    const uint8_t* current = in_first ? RX_array1 : RX_array2;
    const uint8_t* other = in_first ? RX_array2 : RX_array1;

    const bool current_full = current_flag != 0;
    if (current_full) {
        fat16_write_file(fd, current, static_cast<uint16_t>(rx_half_size));
        current_flag = 0;
    }
    if (other_flag != 0) {
        fat16_write_file(fd, other, static_cast<uint16_t>(rx_half_size));
        other_flag = 0;
    }
    const int16_t partial = in_first ? in : static_cast<int16_t>(in - rx_half_size);
    if (!current_full && partial > 0)
        fat16_write_file(fd, current, static_cast<uint16_t>(partial));
    sd_raw_sync();
    // What was written out is not collected again by a later run.
    RX_in = 0;
}

// Leaving for the menus: the half being filled goes to the card first.
void leave_for_menus()
{
    vic_disable_all();
    write_out_rest();
}

}  // namespace

void mode_0()
{
    setup_uart0(4800, 1);
    GPS_on();
    busy_wait(1200000);
    // Between passes the core idles until something the loop looks at can
    // have changed: a received byte, a key, the link or the enable input.
    set_peripheral_power(PCONP_CONTINUOUS);
    logging_wake_sources(check_BT);

    for (;;) {
        if (log_array1 == 1) {
            stat0_on();
            gps_time_scan(RX_array1, rx_half_size);
            write_half(RX_array1, "\r\nCan't write to file(1).\r\n");
            stat0_off();
            log_array1 = 0;
            if (WAAS == 1)
                send_waas_command();
        }
        if (log_array2 == 1) {
            stat1_on();
            gps_time_scan(RX_array2, rx_half_size);
            write_half(RX_array2, "\r\nCan't write to file(2).\r\n");
            stat1_off();
            log_array2 = 0;
        }
        if ((check_BT == 1 && read_input(PIN_RADIO_CONNECTED) != 0) || (uart1_rx_ready() != 0 && uart1_read() == ' ')) {
            leave_for_menus();
            return;
        }
        if (read_input(PIN_LOG_ENABLE) == 0)
            break;
        board_idle();
    }

    vic_disable_all();
    GPS_off();
    write_out_rest();
    if (read_input(PIN_RADIO_CONNECTED) != 0)
        return;
    blink_stat2_forever(500000);
}
