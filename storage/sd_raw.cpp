// SD card block driver (SPI mode).
//
// Owns SPI0, the card-select line and the one-block write-back cache.
// Calls only the SPI/card-select operations of board/board.h and
// busy_wait. Hands up byte-addressed read, interval read, write and sync,
// and the CID/CSD report.
#include "storage/sd_raw.h"

#include <cstring>

#include "board/board.h"

uint8_t raw_block[sd_raw_block_size];
uint64_t raw_block_address = sd_raw_no_block;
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
// SCK = PCLK / divider: 393 kHz while initialising, then 983 kHz.
constexpr uint8_t SPI_DIVIDER_INIT = 150;
constexpr uint8_t SPI_DIVIDER_RUN = 60;

// One byte takes 8 clocks, 8.14 us at 983 kHz. A card must send its data
// token within 100 ms of a read command; we allow 250 ms: 30720 bytes.
constexpr uint32_t READ_TOKEN_WAIT_BYTES = 30720;
// It may hold the line busy up to 250 ms after a block write (500 ms on an
// SDXC card); we allow 1 s: 122880 bytes.
constexpr uint32_t WRITE_BUSY_WAIT_BYTES = 122880;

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

// The read/write command argument for the block at byte address `address`;
// 0 when a byte-addressed card cannot be given that address.
uint8_t card_argument(uint64_t address, uint32_t* argument)
{
    if (block_addressed) {
        *argument = static_cast<uint32_t>(address >> BLOCK_SHIFT);
        return 1;
    }
    if (address > 0xFFFFFFFFu - BLOCK_MASK)
        return 0;
    *argument = static_cast<uint32_t>(address);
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
uint8_t wait_data_token()
{
    for (uint32_t i = 0; i < READ_TOKEN_WAIT_BYTES; ++i) {
        if (sd_raw_rec_byte() == DATA_START_TOKEN)
            return 1;
    }
    return 0;
}

// Reads the block at block_address into the cache (the cache is clean).
uint8_t read_block_to_cache(uint64_t block_address)
{
    uint32_t argument;
    if (!card_argument(block_address, &argument))
        return 0;
    card_select();
    if (sd_raw_send_command_r1(CMD_READ_SINGLE_BLOCK, argument) != 0 || !wait_data_token()) {
        card_release();
        return 0;
    }
    for (uint16_t i = 0; i < sd_raw_block_size; ++i)
        raw_block[i] = sd_raw_rec_byte();
    raw_block_address = block_address;
    // The data CRC is not checked.
    sd_raw_rec_byte();
    sd_raw_rec_byte();
    card_release();
    sd_raw_rec_byte();
    return 1;
}

// The region whose blocks go to further copies when written back: blocks
// in [mirror_first, mirror_first + mirror_length) are also written
// mirror_length, 2 * mirror_length ... bytes behind, mirror_copies in all.
uint64_t mirror_first = 0;
uint64_t mirror_length = 0;
uint8_t mirror_copies = 1;

// Sends the block `data` to the card at `address`; 0 when the card refuses
// it or stays busy.
uint8_t write_block_to(uint64_t address, const uint8_t* data)
{
    uint32_t argument;
    if (!card_argument(address, &argument))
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
    for (uint32_t i = 0; i < WRITE_BUSY_WAIT_BYTES; ++i) {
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

// Sends a block to the card at `address`, and to every further copy of a
// mirrored region it lies in.
uint8_t write_block_mirrored(uint64_t address, const uint8_t* data)
{
    if (!write_block_to(address, data))
        return 0;
    if (address < mirror_first || address - mirror_first >= mirror_length)
        return 1;
    uint64_t copy = address;
    for (uint8_t k = 1; k < mirror_copies; ++k) {
        copy += mirror_length;
        if (!write_block_to(copy, data))
            return 0;
    }
    return 1;
}

uint8_t write_cache_to_card()
{
    return write_block_mirrored(raw_block_address, raw_block);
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
    spi_set_clock_divider(SPI_DIVIDER_RUN);

    raw_block_address = sd_raw_no_block;
    raw_block_written = 1;
    return sd_raw_read(0, raw_block, sd_raw_block_size);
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
    return sd_raw_write(raw_block_address, raw_block, sd_raw_block_size);
}

}  // namespace

uint8_t sd_raw_read(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    while (length > 0) {
        const uint64_t block_address = offset & ~static_cast<uint64_t>(BLOCK_MASK);
        const uint16_t position = static_cast<uint16_t>(offset & BLOCK_MASK);
        const uint16_t chunk = chunk_in_block(position, length);

        if (block_address != raw_block_address) {
            if (!write_back_cache())
                return 0;
            if (!read_block_to_cache(block_address))
                return 0;
        }
        // The write path reads a block into the cache itself.
        if (buffer != raw_block + position)
            memcpy(buffer, raw_block + position, chunk);

        buffer += chunk;
        offset += chunk;
        length = static_cast<uint16_t>(length - chunk);
    }
    return 1;
}

uint8_t sd_raw_read_interval(uint64_t offset, uint8_t* buffer, uint16_t interval, uint16_t length,
                             sd_raw_interval_handler callback, void* p)
{
    if (buffer == nullptr || interval == 0 || length < interval || callback == nullptr)
        return 0;
    while (length >= interval) {
        if (!sd_raw_read(offset, buffer, interval))
            return 0;
        if (!callback(buffer, offset, p))
            return 1;
        offset += interval;
        length = static_cast<uint16_t>(length - interval);
    }
    return 1;
}

uint8_t sd_raw_write(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    while (length > 0) {
        const uint64_t block_address = offset & ~static_cast<uint64_t>(BLOCK_MASK);
        const uint16_t position = static_cast<uint16_t>(offset & BLOCK_MASK);
        const uint16_t chunk = chunk_in_block(position, length);

        // A whole block of the caller's goes straight to the card: the
        // cache keeps the block it holds (a copy of this one takes the new
        // bytes, and is clean then).
        if (buffer != raw_block && position == 0 && chunk == sd_raw_block_size) {
            if (!write_block_mirrored(block_address, buffer))
                return 0;
            if (block_address == raw_block_address) {
                memcpy(raw_block, buffer, sd_raw_block_size);
                raw_block_written = 1;
            }
            buffer += chunk;
            offset += chunk;
            length = static_cast<uint16_t>(length - chunk);
            continue;
        }
        // Writing back the cache itself goes straight to the card.
        if (buffer != raw_block) {
            if (block_address != raw_block_address) {
                if (!write_back_cache())
                    return 0;
                // A whole block is not read first: all of it is replaced.
                if (position != 0 || chunk < sd_raw_block_size) {
                    if (!sd_raw_read(block_address, raw_block, sd_raw_block_size))
                        return 0;
                }
                raw_block_address = block_address;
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
        offset += chunk;
        length = static_cast<uint16_t>(length - chunk);
        raw_block_written = 1;
    }
    return 1;
}

uint8_t sd_raw_sync()
{
    if (raw_block_written)
        return 1;
    return sd_raw_write(raw_block_address, raw_block, sd_raw_block_size);
}

uint8_t sd_raw_sync_unmirrored()
{
    if (raw_block_written)
        return 1;
    if (!write_block_to(raw_block_address, raw_block))
        return 0;
    raw_block_written = 1;
    return 1;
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
        const uint32_t c_size = (static_cast<uint32_t>(reg[7] & 0x3F) << 16) | (reg[8] << 8) | reg[9];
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

void sd_raw_mirror(uint64_t first, uint64_t length, uint8_t copies)
{
    mirror_first = first;
    mirror_length = length;
    mirror_copies = copies;
}

void SDoff()
{
    card_select_output(0);
    spi_release_pins();
}

// ---- the fixed card layout of format_card ---------------------------------

namespace {

constexpr uint32_t FORMAT_VOLUME_SECTOR = 1024;
constexpr uint32_t FORMAT_VOLUME_SECTORS = 1002496;
// Root directory and the first data sectors are cleared; the FATs keep
// their former contents.
constexpr uint32_t FORMAT_CLEAR_FIRST_SECTOR = 1536;
constexpr uint16_t FORMAT_CLEAR_SECTORS = 245;

struct layout_byte {
    uint16_t offset;
    uint8_t value;
};

constexpr layout_byte format_partition_table[] = {
    {447, 0x00}, {448, 0x01}, {449, 0x01}, {450, 0x06}, {451, 0x1F}, {452, 0xE0}, {453, 0xD3}, {454, 0x00}, {455, 0x04},
    {456, 0x00}, {457, 0x00}, {458, 0x00}, {459, 0x4C}, {460, 0x0F}, {461, 0x00}, {510, 0x55}, {511, 0xAA},
};

constexpr layout_byte format_boot_sector[] = {
    {0, 0xEB},
    {1, 0xFE},
    {2, 0x90},
    {11, 0x00},
    {12, 0x02},  // 512 bytes per sector
    {13, 0x10},  // 16 sectors per cluster
    {14, 0x16},
    {15, 0x00},  // 22 reserved sectors
    {16, 0x02},  // two FATs
    {17, 0x00},
    {18, 0x02},  // 512 root entries
    {21, 0xF8},  // media descriptor
    {22, 0xF5},
    {23, 0x00},  // 245 sectors per FAT
    {24, 0x20},
    {25, 0x00},
    {26, 0x20},
    {27, 0x00},
    {28, 0x00},
    {29, 0x04},
    {30, 0x00},
    {31, 0x00},  // 1024 hidden
                 // sectors
    {32, 0x00},
    {33, 0x4C},
    {34, 0x0F},
    {35, 0x00},  // 1002496 sectors
    {38, 0x29},
    {54, 'F'},
    {55, 'A'},
    {56, 'T'},
    {57, '1'},
    {58, '6'},
    {59, ' '},
    {60, ' '},
    {61, ' '},
    {510, 0x55},
    {511, 0xAA},
};

void apply_layout(uint8_t* buffer, const layout_byte* bytes, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        buffer[bytes[i].offset] = bytes[i].value;
}

}  // namespace

char format_card(char make_sure)
{
    if (make_sure != format_card_confirmation)
        return 0;
    uint8_t buffer[sd_raw_block_size];
    memset(buffer, 0, sizeof(buffer));
    sd_raw_init();
    sd_raw_sync();

    sd_raw_write(0, buffer, sd_raw_block_size);
    sd_raw_sync();
    sd_raw_write(FORMAT_VOLUME_SECTOR * sd_raw_block_size, buffer, sd_raw_block_size);
    for (uint16_t i = 0; i < FORMAT_CLEAR_SECTORS; ++i) {
        sd_raw_sync();
        sd_raw_write((FORMAT_CLEAR_FIRST_SECTOR + i) * sd_raw_block_size, buffer, sd_raw_block_size);
    }

    apply_layout(buffer, format_partition_table, sizeof(format_partition_table) / sizeof(format_partition_table[0]));
    sd_raw_sync();
    sd_raw_write(0, buffer, sd_raw_block_size);
    sd_raw_sync();

    apply_layout(buffer, format_boot_sector, sizeof(format_boot_sector) / sizeof(format_boot_sector[0]));
    sd_raw_sync();
    sd_raw_write(FORMAT_VOLUME_SECTOR * sd_raw_block_size, buffer, sd_raw_block_size);
    sd_raw_sync();
    static_assert(FORMAT_VOLUME_SECTORS == 0x000F4C00, "volume sector count as tabled");
    return format_card_done;
}
