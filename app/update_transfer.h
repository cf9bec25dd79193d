// The update transfer over the console: how the download tool sends the
// logger a firmware update file (the file manager's key 'u', which its menu
// does not print). Only constants live here, so that the tool on the user's
// computer includes the same ones.
//
// The logger answers the key with update_hello_text() and then takes
// frames. Each frame is
//   0x01, type, offset (4 bytes, little-endian), length (2 bytes), payload,
//   CRC-16 (2 bytes, little-endian)
// with the CRC-16 of XMODEM (polynomial 0x1021, start 0) over everything
// from the type to the end of the payload. Types:
//   'H'  the image's 32-byte header. When the card holds a WAYFARIX.BIN that
//        begins with the same header and has whole blocks of it, the
//        transfer goes on from its size (resumed after a dropped link);
//        otherwise WAYFARIX.BIN (and WAYFARIX.OLD) go and it starts again,
//        empty. A header that is no update for this logger is refused.
//   'D'  up to 512 bytes of the image at `offset`, the file's size: whole
//        blocks, the last one as long as the image's length leaves.
//   'E'  the image is complete: with the file as long as its header says,
//        the logger answers and resets, and the updater checks the CRC and
//        installs it (or refuses it and keeps the old firmware).
//   'Q'  stop: back to the menu, the file kept for later.
// Each frame gets a six-byte answer: 0x01, code, offset (4 bytes): 'A' taken
// (offset: the next one to send), 'N' not taken (a bad CRC, a pause of
// update_frame_gap_ms inside the frame, another offset, a failed card
// write: send again from offset), 'R' refused (not an update
// for this logger, or a frame out of turn), 'K' complete, the logger
// resets. Without a byte for update_byte_wait_ms, or when the link goes
// down, the logger leaves the transfer (the file kept) and prints its menu
// again. A WAYFARIX.BIN cut short is safe on the card: the updater refuses
// it for its length.
#pragma once

#include <cstdint>

constexpr uint8_t update_frame_start = 0x01;
constexpr uint8_t update_frame_header = 'H';
constexpr uint8_t update_frame_data = 'D';
constexpr uint8_t update_frame_end = 'E';
constexpr uint8_t update_frame_quit = 'Q';
constexpr uint8_t update_answer_taken = 'A';
constexpr uint8_t update_answer_again = 'N';
constexpr uint8_t update_answer_refused = 'R';
constexpr uint8_t update_answer_complete = 'K';
constexpr char update_key = 'u';
constexpr uint16_t update_block_size = 512;
constexpr uint8_t update_frame_overhead = 1 + 1 + 4 + 2 + 2;
constexpr uint8_t update_answer_size = 6;
constexpr uint32_t update_byte_wait_ms = 5000;
constexpr uint32_t update_frame_gap_ms = 100;

constexpr const char* update_hello_text()
{
    return "\r\nUPDATE 1\r\n";
}

// The CRC-16 of a frame, byte by byte (XMODEM's).
constexpr uint16_t update_crc16(uint16_t crc, uint8_t b)
{
    crc = static_cast<uint16_t>(crc ^ (b << 8));
    for (int k = 0; k < 8; ++k)
        crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    return crc;
}
