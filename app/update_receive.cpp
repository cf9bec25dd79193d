// Receiving an update file over the console into WAYFARIX.BIN for the
// updater. The file grows by whole blocks and its size reaches the card with
// every block, so a transfer cut off by a dropped link goes on where it
// stopped. A file not yet complete is safe on the card: the updater checks
// length and CRC and refuses it.
#include "app/update_receive.h"

#include <cstring>

#include "app/continuous.h"
#include "app/shared_ram.h"
#include "app/update_transfer.h"
#include "board/board.h"
#include "board/console.h"
#include "storage/fat16_entry.h"
#include "storage/fat16_file.h"
#include "storage/le.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"
#include "updater/image.h"

namespace {

// One wait step for a byte: 100 counts, 8.5 us (5 processor cycles per
// count at 58.9824 MHz). The radio port's 16-byte receive FIFO is on while
// frames come in (the menus keep it off), 1.4 ms of bytes at 115200 baud.
constexpr uint32_t wait_step_counts = 100;
constexpr uint32_t counts_per_ms = 11796;
constexpr uint32_t wait_steps = update_byte_wait_ms * (counts_per_ms / wait_step_counts);
// Within a frame the bytes follow each other: a pause this long means some
// were lost, and the frame is answered as damaged (the sender sends again).
constexpr uint32_t frame_gap_steps = update_frame_gap_ms * (counts_per_ms / wait_step_counts);

// Frames are taken into their place in the shared RAM (over mode 0's
// receive ring, idle while the menus run).
uint8_t* const frame = shared_ram.apart.frame;

struct frame_info {
    uint8_t type;
    uint32_t offset;
    uint16_t length;
    const uint8_t* payload;
};

// A byte from the console; -1 after `steps` waits or when the link went down.
int next_byte(uint32_t steps = frame_gap_steps)
{
    for (uint32_t i = 0; i < steps; ++i) {
        if (uart1_rx_ready())
            return uart1_read();
        if (read_input(PIN_RADIO_CONNECTED) == 0)
            return -1;
        busy_wait(wait_step_counts);
    }
    return -1;
}

// 1 with a frame, 0 for a damaged one (bytes lost or changed), -1 when
// the link is gone or quiet.
int read_frame(frame_info* f)
{
    int c = 0;
    do {
        c = next_byte(wait_steps);
        if (c < 0)
            return -1;
    } while (c != update_frame_start);
    uint16_t n = 0;
    for (; n < 7; ++n) {
        if ((c = next_byte()) < 0)
            return 0;
        frame[n] = static_cast<uint8_t>(c);
    }
    const uint16_t length = static_cast<uint16_t>(frame[5] | frame[6] << 8);
    if (length > update_block_size)
        return 0;
    for (; n < 7 + length + 2; ++n) {
        if ((c = next_byte()) < 0)
            return 0;
        frame[n] = static_cast<uint8_t>(c);
    }
    uint16_t crc = 0;
    for (uint16_t i = 0; i < 7 + length; ++i)
        crc = update_crc16(crc, frame[i]);
    if (crc != static_cast<uint16_t>(frame[7 + length] | frame[8 + length] << 8))
        return 0;
    f->type = frame[0];
    f->offset = le32_load(frame + 1);
    f->length = length;
    f->payload = frame + 7;
    return 1;
}

void answer(uint8_t code, uint32_t offset)
{
    put_char(update_frame_start);
    put_char(code);
    for (int i = 0; i < 4; ++i)
        put_char(static_cast<uint8_t>(offset >> (8 * i)));
}

// The update file, from its start again when `fresh` (and an earlier
// WAYFARIX.OLD gone, so that the updater can retire the new one under that
// name).
fat16_file_struct* open_partial(bool fresh)
{
    if (fresh) {
        root_delete(update_file_name);
        root_delete(retired_file_name);
    }
    fat16_file_struct* f = root_open(update_file_name);
    return f != nullptr ? f : root_open_new(update_file_name);
}

uint32_t file_size(fat16_file_struct* f)
{
    return f == nullptr ? 0 : static_cast<uint32_t>(fat16_file_size(f));
}

// Whether the file (none: null), read from its start, begins with these 32
// bytes.
bool begins_with(fat16_file_struct* file, const uint8_t* header)
{
    uint8_t kept[app_header_size];
    return fat16_read_file(file, kept, app_header_size) == app_header_size &&
           memcmp(kept, header, app_header_size) == 0;
}

// The header offer: the offset to go on from, or false to refuse.
bool take_header(const frame_info& f, app_header* h, fat16_file_struct** file)
{
    if (f.length != app_header_size)
        return false;
    memcpy(h, f.payload, app_header_size);
    if (app_header_check(*h, app_max_size) != app_check::good)
        return false;
    fat16_close_file(*file);
    *file = open_partial(false);
    const uint32_t size = file_size(*file);
    bool same =
        begins_with(*file, f.payload) && (size % update_block_size == 0 || size == h->length) && size <= h->length;
    if (!same) {
        fat16_close_file(*file);
        *file = open_partial(true);
        return *file != nullptr;
    }
    // Writes go on at the end: read up to it.
    int16_t n = 0;
    do {
        n = fat16_read_file(*file, frame, update_block_size);
    } while (n > 0);
    return n == 0;
}

}  // namespace

void receive_update()
{
    uart1_fifo_on();
    for (const char* s = update_hello_text(); *s; ++s)
        put_char(*s);
    fat16_file_struct* file = nullptr;
    app_header h = {};
    bool offered = false;
    for (;;) {
        frame_info f;
        const int got = read_frame(&f);
        if (got < 0)
            break;
        const uint32_t size = file_size(file);
        if (got == 0) {
            answer(update_answer_again, size);
            continue;
        }
        if (f.type == update_frame_header) {
            offered = take_header(f, &h, &file);
            answer(offered ? update_answer_taken : update_answer_refused, file_size(file));
        } else if (f.type == update_frame_data && offered) {
            const bool fits = f.offset == size && f.length > 0 && size + f.length <= h.length &&
                              (f.length == update_block_size || size + f.length == h.length);
            const bool written = fits && fat16_write_file(file, f.payload, f.length) == f.length && sd_raw_sync();
            answer(written ? update_answer_taken : update_answer_again, file_size(file));
        } else if (f.type == update_frame_end && offered && size == h.length) {
            answer(update_answer_complete, h.length);
            fat16_close_file(file);
            while (uart1_tx_empty() == 0) {
            }
            watchdog_reset();
        } else if (f.type == update_frame_quit) {
            answer(update_answer_taken, size);
            break;
        } else {
            answer(update_answer_refused, size);
        }
    }
    fat16_close_file(file);
    sd_raw_sync();
    uart1_clear_rx_fifo();
}

__attribute__((noinline)) void retire_installed_update()
{
    fat16_file_struct* file = root_open(update_file_name);
    if (begins_with(file, application_header())) {
        // The older file goes first, as two entries may not share a name: the
        // rename waits for a second search that no longer finds it (and did
        // not break off); one still there is deleted again and the rename
        // left to the next start. A cut before the rename leaves WAYFARIX.BIN,
        // and the next start goes on; the card cache writes its blocks back
        // in this order.
        root_delete(retired_file_name);
        if (root_delete(retired_file_name) != 0 && fat16_read_failed == 0)
            fat16_rename_short(fs, &file->dir_entry, retired_short_name);
    }
    fat16_close_file(file);
}
