// Continuous logging.
//
// The receive handler owns RX_in and stores into the ring while there is
// room; the loop owns RX_out and moves it on once the bytes before it are
// in the log's block buffer or on the card. A card that keeps up gets one
// 500-byte piece a write-out; a slow card gets everything waiting, in
// longer write-outs further apart. When the card falls behind by more than the
// ring holds, the handler drops the new bytes (and counts them) instead of
// overwriting data that has not been written yet.
//
// The log keeps its last block in a buffer of its own (fat16_keep_tail):
// a piece costs the blocks it fills and the block it ends in, written once
// each, and the directory entry; nothing is read back.
//
// The bytes of a write-out are read for the receiver's time (the dates of
// the log) just before they go to the log, in the order received, so the
// log's entry carries the time of the last RMC sentence written.
#include "app/continuous.h"

#include "app/blink.h"
#include "app/gps_time.h"
#include "app/settings.h"
#include "board/console.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

uint8_t RX_ring[rx_ring_size] = {};
volatile uint16_t RX_in = 0;
volatile uint16_t RX_out = 0;
uint8_t check_BT = 1;
volatile uint32_t overrun_bytes = 0;

namespace {

constexpr uint16_t ring_mask = rx_ring_size - 1;
// Waiting bytes at which the loop counts itself behind the card: more than
// a piece and the few bytes that arrive while a card that keeps up writes one.
constexpr uint16_t rx_behind = rx_piece_size + rx_piece_size / 4;

// The log file's last block, as fat16_keep_tail wants it.
uint8_t log_block[sd_raw_block_size];

}  // namespace

WAYFARIX_IRQ_HANDLER void UART0ISR()
{
    const uint8_t c = uart0_read();
    // Zero bytes are neither stored nor counted.
    if (c != 0) {
        const uint16_t in = RX_in;
        if (static_cast<uint16_t>(in - RX_out) >= rx_ring_size) {
            ++overrun_bytes;
        } else {
            RX_ring[in & ring_mask] = c;
            RX_in = static_cast<uint16_t>(in + 1);
        }
    }
    (void)uart0_read_iir();
    vic_end_interrupt();
}

namespace {

// Writes `count` bytes from RX_out on to the log and brings the card's copy
// of the file up to date (behind: only as far as its whole blocks, the
// last one waits in the log's block buffer for the next write-out). They go
// a block of the file at most at a time, so the ring has room again for
// each as soon as it is in the buffer or on the card. false when the card
// refused.
bool write_out(uint16_t count, bool behind)
{
    bool ok = true;
    while (ok && count > 0) {
        const uint16_t from = RX_out & ring_mask;
        uint16_t n = static_cast<uint16_t>(sd_raw_block_size - fat16_file_size(fd) % sd_raw_block_size);
        if (n > rx_ring_size - from)
            n = static_cast<uint16_t>(rx_ring_size - from);
        if (n > count)
            n = count;
        gps_time_scan(RX_ring + from, n);
        // A short count is a failure too: the card refused a block or is gone.
        ok = fat16_write_file(fd, RX_ring + from, n) == static_cast<int16_t>(n);
        RX_out = static_cast<uint16_t>(RX_out + n);
        count = static_cast<uint16_t>(count - n);
    }
    ok = fat16_sync_file(fd, behind ? 1 : 0) && ok;
    sd_raw_sync();
    return ok;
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
// yet goes out, oldest first.
void write_out_rest()
{
    // The log's last block may wait from a write-out behind the card, too.
    write_out(static_cast<uint16_t>(RX_in - RX_out), false);
    // What was written out is not collected again by a later run.
    RX_in = 0;
    RX_out = 0;
}

// Leaving for the menus: what the ring holds goes to the card first.
void leave_for_menus()
{
    vic_disable_all();
    write_out_rest();
}

}  // namespace

void mode_0()
{
    fat16_keep_tail(fd, log_block);
    setup_uart0(4800, 1);
    GPS_on();
    busy_wait(1200000);
    // Between passes the core idles until something the loop looks at can
    // have changed: a received byte, a key, the link or the enable input.
    set_peripheral_power(PCONP_CONTINUOUS);
    logging_wake_sources(check_BT);

    // Write-outs light stat0 and stat1 in turn.
    bool second = false;
    for (;;) {
        const uint16_t waiting = static_cast<uint16_t>(RX_in - RX_out);
        if (waiting >= rx_piece_size) {
            // A card that keeps up gets one piece a time, its last block and
            // entry each time; behind it, everything waiting goes, and only
            // as whole blocks, until it has caught up.
            const bool behind = waiting >= rx_behind;
            second ? stat1_on() : stat0_on();
            if (!write_out(behind ? waiting : rx_piece_size, behind)) {
                port = 1;
                qprintf(second ? "\r\nCan't write to file(2).\r\n" : "\r\nCan't write to file(1).\r\n", 0);
                blink_stat2_forever(500000);
            }
            second ? stat1_off() : stat0_off();
            if (!second && WAAS == 1)
                send_waas_command();
            second = !second;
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
