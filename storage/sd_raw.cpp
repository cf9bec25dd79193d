// SD card block driver (SPI mode).
//
// Owns SPI0, the card-select line and the one-block write-back cache.
// Calls only the SPI/card-select operations of board/board.h and
// busy_wait. Hands up read, interval read, write (at a block number and a
// byte offset from it) and sync,
// a block written to further places (the FAT layer's copies: the driver
// knows nothing of FATs), the count of initialisations and the CID/CSD
// report.
#include "storage/sd_raw.h"

#include <cstring>

#include "board/board.h"

uint8_t raw_block[sd_raw_block_size];
card_block raw_block_number = sd_raw_no_block;
uint8_t raw_block_written = 1;
uint32_t sd_raw_inits = 0;

namespace {

constexpr uint8_t CMD_GO_IDLE_STATE = 0;
constexpr uint8_t CMD_SEND_OP_COND = 1;
constexpr uint8_t CMD_SEND_IF_COND = 8;
constexpr uint8_t CMD_SEND_CSD = 9;
constexpr uint8_t CMD_SEND_CID = 10;
constexpr uint8_t CMD_SET_BLOCKLEN = 16;
constexpr uint8_t CMD_READ_SINGLE_BLOCK = 17;
constexpr uint8_t CMD_WRITE_SINGLE_BLOCK = 24;
constexpr uint8_t CMD_APP_CMD = 55;
constexpr uint8_t CMD_READ_OCR = 58;
// Sent behind CMD_APP_CMD.
constexpr uint8_t ACMD_SD_SEND_OP_COND = 41;

constexpr uint8_t R1_IDLE_STATE = 0x01;
constexpr uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr uint8_t DATA_START_TOKEN = 0xFE;
constexpr uint8_t BUS_IDLE = 0xFF;
constexpr uint8_t DATA_RESPONSE_MASK = 0x1F;
constexpr uint8_t DATA_ACCEPTED = 0x05;

// CMD0 is sent while the card still checks CRCs, so it carries the valid
// CRC of CMD0 with argument 0; after it the card ignores CRCs in SPI mode.
constexpr uint8_t CMD0_CRC = 0x95;
// CMD8 is checked too: the CRC of CMD8 with the argument below.
constexpr uint8_t CMD8_CRC = 0x87;
// CMD8's argument: the 2.7-3.6 V range (0x1) and the check pattern 0xAA,
// which a version-2 card echoes in the last two bytes of its answer.
constexpr uint32_t IF_COND_ARGUMENT = 0x1AA;
constexpr uint8_t IF_COND_VOLTAGE = 0x01;
constexpr uint8_t IF_COND_PATTERN = 0xAA;
// ACMD41's HCS bit: we address high-capacity cards by block.
constexpr uint32_t ACMD41_HCS = 1ul << 30;
// CCS in the first OCR byte: the card is addressed by block number.
constexpr uint8_t OCR_CCS = 0x40;
// Bytes behind R1 in the R7 (CMD8) and R3 (CMD58) answers.
constexpr uint8_t R7_R3_EXTRA_BYTES = 4;
constexpr uint8_t NO_CRC = 0xFF;
constexpr uint8_t R1_WAIT_BYTES = 10;

constexpr uint16_t CMD0_ATTEMPTS = 512;
constexpr uint16_t CMD1_ATTEMPTS = 32768;
// The SD standard gives a card 1 s under ACMD41 to leave the idle state. A
// CMD55 + ACMD41 pair is at least 18 bytes (two frames of 7 bytes and their
// answers after one byte), 0.37 ms at 393 kHz: 2731 pairs are 1.0 s for a
// card that answers at once, and up to 1.9 s for one that takes the whole
// 10-byte response time.
constexpr uint16_t ACMD41_ATTEMPTS = 2731;

// SPI set-up: master, clock idle high, sample on the second edge, MSB first.
constexpr uint8_t SPI_CONTROL = 0x38;
// SCK = PCLK / divider: 393 kHz while initialising, then 983 kHz; 7.37 MHz
// (the SPI's fastest, well inside the 25 MHz a card takes once it is up)
// for long reads.
constexpr uint8_t SPI_DIVIDER_INIT = 150;
constexpr uint8_t SPI_DIVIDER_RUN = 60;
constexpr uint8_t SPI_DIVIDER_FAST = 8;

// One byte takes 8 clocks, 8.14 us at 983 kHz. A card must send its data
// token within 100 ms of a read command; we allow 250 ms: 30720 bytes.
constexpr uint32_t READ_TOKEN_WAIT_BYTES = 30720;
// It may hold the line busy up to 250 ms after a block write (500 ms on an
// SDXC card); we allow 1 s: 122880 bytes.
constexpr uint32_t WRITE_BUSY_WAIT_BYTES = 122880;
// The waits count bytes: at the fast clock (7.5 times as fast) they count
// 8 times as many (shifted by wait_shift), so a card is given as much time.
constexpr uint8_t FAST_WAIT_SHIFT = 3;
static_assert(SPI_DIVIDER_RUN <= SPI_DIVIDER_FAST << FAST_WAIT_SHIFT, "the fast clock's waits last as long");
uint8_t wait_shift = 0;

// Counted loops the card-select line settles for before it is read.
constexpr uint32_t CARD_DETECT_SETTLE = 100000;

constexpr uint32_t BLOCK_MASK = sd_raw_block_size - 1;
constexpr uint8_t BLOCK_SHIFT = 9;
// CSD_STRUCTURE (the top two bits of CSD byte 0) of a high-capacity card.
constexpr uint8_t CSD_VERSION_2 = 1;
static_assert(1u << BLOCK_SHIFT == sd_raw_block_size, "block shift matches the block size");

// 1 for a high-capacity card, which takes block numbers as addresses; 0
// for one that takes byte addresses. Set by each initialisation.
uint8_t block_addressed = 0;

// The read/write command argument for block `block`: the block number, or
// for a byte-addressed card the block's byte address; 0 when such a card
// cannot be given that address (a block from 4 GiB on).
uint8_t card_argument(card_block block, uint32_t* argument)
{
    if (block_addressed) {
        *argument = block;
        return 1;
    }
    if (block > 0xFFFFFFFFu >> BLOCK_SHIFT)
        return 0;
    *argument = block << BLOCK_SHIFT;
    return 1;
}

void card_select()
{
    card_select_drive(0);
}

void card_release()
{
    card_select_drive(1);
}

// Receives until the data start token; 0 when the card never sends it.
// Kept inline in its one caller: a call costs flash.
__attribute__((always_inline)) inline uint8_t wait_data_token()
{
    for (uint32_t i = 0; i < READ_TOKEN_WAIT_BYTES << wait_shift; ++i) {
        if (sd_raw_rec_byte() == DATA_START_TOKEN)
            return 1;
    }
    return 0;
}

// Reads block `block` into the cache (the cache is clean).
uint8_t read_block_to_cache(card_block block)
{
    uint32_t argument;
    if (!card_argument(block, &argument))
        return 0;
    card_select();
    if (sd_raw_send_command_r1(CMD_READ_SINGLE_BLOCK, argument) != 0 || !wait_data_token()) {
        card_release();
        return 0;
    }
    for (uint16_t i = 0; i < sd_raw_block_size; ++i)
        raw_block[i] = sd_raw_rec_byte();
    raw_block_number = block;
    // The data CRC is not checked.
    sd_raw_rec_byte();
    sd_raw_rec_byte();
    card_release();
    sd_raw_rec_byte();
    return 1;
}

// Sends the block `data` to the card as block `block`; 0 when the card
// refuses it or stays busy.
uint8_t write_block_to(card_block block, const uint8_t* data)
{
    uint32_t argument;
    if (!card_argument(block, &argument))
        return 0;
    card_select();
    if (sd_raw_send_command_r1(CMD_WRITE_SINGLE_BLOCK, argument) != 0) {
        card_release();
        return 0;
    }
    sd_raw_send_byte(DATA_START_TOKEN);
    for (uint16_t i = 0; i < sd_raw_block_size; ++i)
        sd_raw_send_byte(data[i]);
    sd_raw_send_byte(NO_CRC);
    sd_raw_send_byte(NO_CRC);
    // The card answers with a data response token (xxx0sss1; 0101 accepted)
    // and then holds the line at 0 while it programs the block.
    const uint8_t response = sd_raw_rec_byte();
    uint8_t ready = 0;
    for (uint32_t i = 0; i < WRITE_BUSY_WAIT_BYTES << wait_shift; ++i) {
        if (sd_raw_rec_byte() == BUS_IDLE) {
            ready = 1;
            break;
        }
    }
    if (ready)
        sd_raw_rec_byte();
    // A rejected block, or no card answering at all, is not written.
    if ((response & DATA_RESPONSE_MASK) != DATA_ACCEPTED)
        ready = 0;
    card_release();
    return ready;
}

// Sends the cached block to the card as block `block`.
uint8_t write_cache_to(card_block block)
{
    return write_block_to(block, raw_block);
}

// Sends the cached block to the card at its own place.
uint8_t write_cache_to_card()
{
    return write_cache_to(raw_block_number);
}

// One data block of a register read (CID, CSD): token, 16 bytes, 2 CRC bytes.
uint8_t read_register(uint8_t command, uint8_t out[18])
{
    if (sd_raw_send_command_r1(command, 0) != 0 || !wait_data_token())
        return 0;
    for (uint8_t i = 0; i < 18; ++i)
        out[i] = sd_raw_rec_byte();
    return 1;
}

}  // namespace

void sd_raw_send_byte(uint8_t b)
{
    spi_exchange(b);
}

uint8_t sd_raw_rec_byte()
{
    return spi_exchange(BUS_IDLE);
}

uint8_t sd_raw_send_command_r1(uint8_t command, uint32_t arg)
{
    sd_raw_rec_byte();
    sd_raw_send_byte(static_cast<uint8_t>(0x40 | command));
    sd_raw_send_byte(static_cast<uint8_t>(arg >> 24));
    sd_raw_send_byte(static_cast<uint8_t>(arg >> 16));
    sd_raw_send_byte(static_cast<uint8_t>(arg >> 8));
    sd_raw_send_byte(static_cast<uint8_t>(arg));
    sd_raw_send_byte(command == CMD_GO_IDLE_STATE ? CMD0_CRC : command == CMD_SEND_IF_COND ? CMD8_CRC : NO_CRC);
    for (uint8_t i = 0; i < R1_WAIT_BYTES; ++i) {
        const uint8_t r1 = sd_raw_rec_byte();
        if (r1 != BUS_IDLE)
            return r1;
    }
    return BUS_IDLE;
}

uint8_t sd_raw_available()
{
    // The card pulls its select line up; with our driver off the pin shows it.
    card_select_output(0);
    busy_wait(CARD_DETECT_SETTLE);
    const uint8_t high = card_select_read();
    card_select_output(1);
    return high ? 1 : 0;
}

uint8_t sd_raw_locked()
{
    return 1;
}

namespace {

// Receives the bytes an R7 or R3 answer carries behind its R1.
void receive_extra(uint8_t out[R7_R3_EXTRA_BYTES])
{
    for (uint8_t i = 0; i < R7_R3_EXTRA_BYTES; ++i)
        out[i] = sd_raw_rec_byte();
}

// A card that knows CMD8 (version 2 and later): ACMD41 with HCS until it
// is ready, then its OCR says how it is addressed.
uint8_t leave_idle_state_v2()
{
    uint8_t extra[R7_R3_EXTRA_BYTES];
    receive_extra(extra);
    if ((extra[2] & 0x0F) != IF_COND_VOLTAGE || extra[3] != IF_COND_PATTERN)
        return 0;
    uint16_t attempt = 0;
    do {
        if (attempt++ == ACMD41_ATTEMPTS)
            return 0;
        sd_raw_send_command_r1(CMD_APP_CMD, 0);
    } while (sd_raw_send_command_r1(ACMD_SD_SEND_OP_COND, ACMD41_HCS) != 0);
    if (sd_raw_send_command_r1(CMD_READ_OCR, 0) != 0)
        return 0;
    receive_extra(extra);
    block_addressed = (extra[0] & OCR_CCS) ? 1 : 0;
    return 1;
}

// Brings the card out of the idle state: CMD8 tells version-2 SD cards
// from version-1 SD cards and MMCs, which refuse it and take CMD1.
uint8_t leave_idle_state()
{
    const uint8_t r1 = sd_raw_send_command_r1(CMD_SEND_IF_COND, IF_COND_ARGUMENT);
    if (r1 == R1_IDLE_STATE)
        return leave_idle_state_v2();
    if (r1 == BUS_IDLE || !(r1 & R1_ILLEGAL_COMMAND))
        return 0;
    uint16_t attempt = 0;
    while (sd_raw_send_command_r1(CMD_SEND_OP_COND, 0) & R1_IDLE_STATE) {
        if (++attempt == CMD1_ATTEMPTS)
            return 0;
    }
    return 1;
}

}  // namespace

void sd_raw_fast_clock(uint8_t fast)
{
    wait_shift = fast ? FAST_WAIT_SHIFT : 0;
    spi_set_clock_divider(fast ? SPI_DIVIDER_FAST : SPI_DIVIDER_RUN);
}

uint8_t sd_raw_init()
{
    ++sd_raw_inits;
    card_select_output(1);
    spi_select_pins();
    card_release();
    spi_set_clock_divider(SPI_DIVIDER_INIT);
    spi_set_control(SPI_CONTROL);

    if (!sd_raw_available())
        return 0;
    card_select_output(1);
    card_release();

    // At least 74 clocks with the card released bring it up.
    for (uint8_t i = 0; i < 10; ++i)
        sd_raw_rec_byte();

    card_select();
    uint16_t attempt = 0;
    while (sd_raw_send_command_r1(CMD_GO_IDLE_STATE, 0) != R1_IDLE_STATE) {
        if (++attempt == CMD0_ATTEMPTS) {
            card_release();
            return 0;
        }
    }
    block_addressed = 0;
    if (!leave_idle_state()) {
        card_release();
        return 0;
    }
    if (sd_raw_send_command_r1(CMD_SET_BLOCKLEN, sd_raw_block_size) != 0) {
        card_release();
        return 0;
    }
    card_release();
    sd_raw_fast_clock(0);

    raw_block_number = sd_raw_no_block;
    raw_block_written = 1;
    return sd_raw_read(0, 0, raw_block, sd_raw_block_size);
}

namespace {

// The part of a request that lies in the block holding `position`.
uint16_t chunk_in_block(uint16_t position, uint16_t length)
{
    const uint16_t rest = static_cast<uint16_t>(sd_raw_block_size - position);
    return rest < length ? rest : length;
}

// A dirty cached block goes to the card before the cache takes another.
uint8_t write_back_cache()
{
    if (raw_block_written)
        return 1;
    return sd_raw_write(raw_block_number, 0, raw_block, sd_raw_block_size);
}

}  // namespace

uint8_t sd_raw_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length)
{
    block += at >> BLOCK_SHIFT;
    uint16_t position = static_cast<uint16_t>(at & BLOCK_MASK);
    while (length > 0) {
        const uint16_t chunk = chunk_in_block(position, length);

        if (block != raw_block_number) {
            if (!write_back_cache())
                return 0;
            if (!read_block_to_cache(block))
                return 0;
        }
        // The write path reads a block into the cache itself.
        if (buffer != raw_block + position)
            memcpy(buffer, raw_block + position, chunk);

        buffer += chunk;
        ++block;
        position = 0;
        length = static_cast<uint16_t>(length - chunk);
    }
    return 1;
}

uint8_t sd_raw_read_interval(card_block block, uint16_t at, uint8_t* buffer, uint16_t interval, uint16_t length,
                             sd_raw_interval_handler callback, void* p)
{
    if (buffer == nullptr || interval == 0 || length < interval || callback == nullptr)
        return 0;
    card_place place = card_place_of(block, at);
    while (length >= interval) {
        if (!sd_raw_read(place.block, place.at, buffer, interval))
            return 0;
        if (!callback(buffer, place, p))
            return 1;
        place = card_place_after(place, interval);
        length = static_cast<uint16_t>(length - interval);
    }
    return 1;
}

uint8_t sd_raw_write(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length)
{
    block += at >> BLOCK_SHIFT;
    uint16_t position = static_cast<uint16_t>(at & BLOCK_MASK);
    while (length > 0) {
        const uint16_t chunk = chunk_in_block(position, length);

        // A whole block of the caller's goes straight to the card: the
        // cache keeps the block it holds (a copy of this one takes the new
        // bytes, and is clean then).
        if (buffer != raw_block && position == 0 && chunk == sd_raw_block_size) {
            if (!write_block_to(block, buffer))
                return 0;
            if (block == raw_block_number) {
                memcpy(raw_block, buffer, sd_raw_block_size);
                raw_block_written = 1;
            }
            buffer += chunk;
            ++block;
            length = static_cast<uint16_t>(length - chunk);
            continue;
        }
        // Writing back the cache itself goes straight to the card.
        if (buffer != raw_block) {
            if (block != raw_block_number) {
                if (!write_back_cache())
                    return 0;
                // A whole block is not read first: all of it is replaced.
                if (position != 0 || chunk < sd_raw_block_size) {
                    if (!sd_raw_read(block, 0, raw_block, sd_raw_block_size))
                        return 0;
                }
                raw_block_number = block;
            }
            memcpy(raw_block + position, buffer, chunk);
            raw_block_written = 0;
            // The last block stays in the cache until a miss or a sync.
            if (chunk == length)
                return 1;
        }
        buffer += chunk;

        if (!write_cache_to_card())
            return 0;
        ++block;
        position = 0;
        length = static_cast<uint16_t>(length - chunk);
        raw_block_written = 1;
    }
    return 1;
}

uint8_t sd_raw_sync()
{
    if (raw_block_written)
        return 1;
    return sd_raw_write(raw_block_number, 0, raw_block, sd_raw_block_size);
}

uint8_t sd_raw_write_copies(card_block block, card_block stride, uint8_t copies)
{
    if (block != raw_block_number && !sd_raw_read(block, 0, raw_block, sd_raw_block_size))
        return 0;
    if (!sd_raw_sync())
        return 0;
    card_block copy = block;
    for (uint8_t k = 1; k < copies; ++k) {
        copy += stride;
        if (!write_cache_to(copy))
            return 0;
    }
    return 1;
}

uint32_t sd_raw_starts()
{
    return sd_raw_inits;
}

uint8_t sd_raw_get_info(sd_raw_info* info)
{
    if (info == nullptr || !sd_raw_available())
        return 0;
    memset(info, 0, sizeof(*info));
    uint8_t reg[18];

    card_select();
    if (!read_register(CMD_SEND_CID, reg)) {
        card_release();
        return 0;
    }
    info->manufacturer = reg[0];
    info->oem[0] = reg[1];
    info->oem[1] = reg[2];
    for (uint8_t i = 0; i < 5; ++i)
        info->product[i] = reg[3 + i];
    info->revision = reg[8];
    info->serial = (static_cast<uint32_t>(reg[9]) << 24) | (static_cast<uint32_t>(reg[10]) << 16) |
                   (static_cast<uint32_t>(reg[11]) << 8) | reg[12];
    info->manufacturing_year = static_cast<uint8_t>(((reg[13] & 0x0F) << 4) | (reg[14] >> 4));
    info->manufacturing_month = reg[14] & 0x0F;

    if (!read_register(CMD_SEND_CSD, reg)) {
        card_release();
        return 0;
    }
    if ((reg[0] >> 6) == CSD_VERSION_2) {
        // (C_SIZE + 1) units of 512 KiB, 1024 blocks each.
        const uint32_t c_size =
            (static_cast<uint32_t>(reg[7] & 0x3F) << 16) | (static_cast<uint32_t>(reg[8]) << 8) | reg[9];
        info->capacity_blocks = (c_size + 1) << 10;
        info->capacity = c_size >= 8191 ? 0xFFFFFFFFu : (c_size + 1) << 19;
    } else {
        const uint8_t read_bl_len = reg[5] & 0x0F;
        const uint16_t c_size_plus_1 =
            static_cast<uint16_t>((((reg[6] & 0x03) << 10) | (reg[7] << 2) | (reg[8] >> 6)) + 1);
        const uint8_t c_size_mult = static_cast<uint8_t>(((reg[9] & 0x03) << 1) | (reg[10] >> 7));
        const uint8_t shift = static_cast<uint8_t>(c_size_mult + read_bl_len + 2);
        info->capacity = static_cast<uint32_t>(c_size_plus_1) << shift;
        info->capacity_blocks = shift >= BLOCK_SHIFT ? static_cast<uint32_t>(c_size_plus_1) << (shift - BLOCK_SHIFT)
                                                     : c_size_plus_1 >> (BLOCK_SHIFT - shift);
    }
    info->flag_copy = (reg[14] >> 6) & 1;
    info->flag_write_protect = (reg[14] >> 5) & 1;
    info->flag_write_protect_temp = (reg[14] >> 4) & 1;
    info->format = (reg[14] >> 2) & 0x03;

    card_release();
    return 1;
}

void SDoff()
{
    card_select_output(0);
    spi_release_pins();
}
