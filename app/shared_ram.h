// Buffers whose lifetimes never overlap share one piece of RAM.
//
// Mode 0's receive ring is in use only while mode 0 logs: from mode_0's
// start until it has written out the rest (a stop, or a link or a space
// before the menus). The other buffers are never in use then: the settings
// file's text (loaded at start-up before any logging, saved from the
// menus), the capture record of interval and triggered logging (filled and
// stored within a capture, modes 1 and 2 only), the file manager's long
// name (a listing) and an update frame (receiving an update). Those four lie
// apart, so any of them may be in use together.
#pragma once

#include <cstdint>

#include "app/capture.h"
#include "app/continuous.h"
#include "app/file_names.h"
#include "app/settings.h"
#include "app/update_transfer.h"

union shared_ram_struct {
    uint8_t ring[rx_ring_size];
    struct {
        uint8_t frame[update_frame_overhead + update_block_size];
        char config_text[config_text_size + 1];
        char record[record_size];
        char whole_name[whole_name_size];
    } apart;
};
static_assert(sizeof(shared_ram_struct) == rx_ring_size, "the ring is the largest of them");

extern shared_ram_struct shared_ram;

// The receive ring (RX_ring[p % rx_ring_size] holds the log's byte p).
inline constexpr uint8_t (&RX_ring)[rx_ring_size] = shared_ram.ring;
// The configuration file's text, with room for a terminating NUL.
inline constexpr char (&stringBuf)[config_text_size + 1] = shared_ram.apart.config_text;
// The log record of a capture: whole sentences back to back, RMC GGA GSA
// GSV.. VTG GLL.
inline constexpr char (&GPS_short)[record_size] = shared_ram.apart.record;
