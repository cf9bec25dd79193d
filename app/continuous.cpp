// Continuous logging.
//
// The receive handler owns RX_in and stores into the ring while there is
// room; the loop owns RX_out and moves it on once the bytes before it are on
// the card or in the card driver's cache. Ring positions are the log's byte
// offsets, and the ring holds whole blocks, so each block of the log lies
// whole in the ring: as soon as one is complete, the loop sends it straight
// from the ring to the card, then the directory entry. A card that keeps up
// gets one block a write-out; a slow card gets every block waiting, in
// longer write-outs further apart. When the card falls behind by more than
// the ring holds, the handler drops the new bytes (and counts them) instead
// of overwriting data that has not been written yet. The partial last block
// goes out when logging ends (through the driver's cache).
//
// The bytes of a write-out are read for the receiver's time (the dates of
// the log) just before they go to the log, in the order received, so the
// log's entry carries the time of the last RMC sentence written.
#include "app/continuous.h"

#include "app/blink.h"
#include "app/gps_time.h"
#include "app/settings.h"
#include "app/shared_ram.h"
#include "board/console.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

volatile uint32_t RX_in = 0;
volatile uint32_t RX_out = 0;
uint16_t RX_at = 0;
uint8_t check_BT = 1;
volatile uint32_t overrun_bytes = 0;

namespace {

constexpr uint32_t block_mask = sd_raw_block_size - 1;

}  // namespace

WAYFARIX_IRQ_HANDLER void UART0ISR()
{
    const uint8_t c = uart0_read();
    // Zero bytes are neither stored nor counted.
    if (c != 0) {
        const uint32_t in = RX_in;
        if (in - RX_out >= rx_ring_size) {
            ++overrun_bytes;
        } else {
            const uint16_t at = RX_at;
            RX_ring[at] = c;
            RX_at = at + 1 == rx_ring_size ? 0 : static_cast<uint16_t>(at + 1);
            RX_in = in + 1;
        }
    }
    (void)uart0_read_iir();
    vic_end_interrupt();
}

namespace {

// Writes the log's bytes from RX_out up to `end` out, a block of the file
// at most at a time, so the ring has room again for each as soon as it is
// on the card (a whole block goes straight from the ring), and brings the
// card's entry up to date. false when the card refused.
bool write_out(uint32_t end)
{
    bool ok = true;
    while (ok && RX_out != end) {
        const uint32_t out = RX_out;
        uint32_t n = sd_raw_block_size - (out & block_mask);
        if (n > end - out)
            n = end - out;
        const uint8_t* bytes = RX_ring + out % rx_ring_size;
        gps_time_scan(bytes, static_cast<uint16_t>(n));
        // A short count is a failure too: the card refused a block or is gone.
        ok = fat16_write_file(fd, bytes, static_cast<uint16_t>(n)) == static_cast<int16_t>(n);
        RX_out = out + n;
    }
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
    write_out(RX_in);
    // What was written out is not collected again by a later run.
    RX_in = 0;
    RX_out = 0;
    RX_at = 0;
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
    const uint32_t size = static_cast<uint32_t>(fat16_file_size(fd));
    RX_in = size;
    RX_out = size;
    RX_at = static_cast<uint16_t>(size % rx_ring_size);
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
        // Every block of the log that is complete goes (at a log's start:
        // the rest of the block the file ended in).
        const uint32_t end = RX_in & ~block_mask;
        if (static_cast<int32_t>(end - RX_out) > 0) {
            second ? stat1_on() : stat0_on();
            if (!write_out(end)) {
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
