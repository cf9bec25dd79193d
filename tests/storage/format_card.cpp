// The fixed FAT16 card layout, written through the card driver.
#include "format_card.h"

#include <cstdint>
#include <cstring>

#include "storage/sd_raw.h"

namespace {

// Writes one fixed FAT16 layout, building each block in a single buffer. Once the confirmation
// matches, the old partition table and boot sector are zeroed, then the root directory area; the
// new table follows and the boot sector goes out last. The byte tables list only some offsets, so
// the rest depends on the buffer having been zeroed.
constexpr uint32_t FORMAT_VOLUME_SECTOR = 1024;
constexpr uint32_t FORMAT_VOLUME_SECTORS = 1002496;
// Root directory and the first data sectors are cleared; the FATs keep
// their former contents.
constexpr uint32_t FORMAT_CLEAR_FIRST_SECTOR = 1536;
// The clearing starts at 1024 + 22 reserved + 2 * 245 FAT sectors = 1536. The 512 root entries of
// 32 bytes take 32 sectors, which leaves 213 for data.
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

    // With both old sectors blanked first, a run cut short during the clearing leaves no partition
    // entry behind.
    sd_raw_write(0, 0, buffer, sd_raw_block_size);
    sd_raw_sync();
    sd_raw_write(FORMAT_VOLUME_SECTOR, 0, buffer, sd_raw_block_size);
    for (uint16_t i = 0; i < FORMAT_CLEAR_SECTORS; ++i) {
        sd_raw_sync();
        sd_raw_write(FORMAT_CLEAR_FIRST_SECTOR + i, 0, buffer, sd_raw_block_size);
    }

    apply_layout(buffer, format_partition_table, sizeof(format_partition_table) / sizeof(format_partition_table[0]));
    sd_raw_sync();
    sd_raw_write(0, 0, buffer, sd_raw_block_size);
    sd_raw_sync();

    // The buffer is not cleared in between, so the partition entry's bytes at 447 to 461 go into
    // the boot sector too.
    apply_layout(buffer, format_boot_sector, sizeof(format_boot_sector) / sizeof(format_boot_sector[0]));
    sd_raw_sync();
    sd_raw_write(FORMAT_VOLUME_SECTOR, 0, buffer, sd_raw_block_size);
    sd_raw_sync();
    // Both tables spell this count low byte first as 00 4C 0F 00, at 458 and at 32. The check does
    // not read them, so change all three together.
    static_assert(FORMAT_VOLUME_SECTORS == 0x000F4C00, "volume sector count as tabled");
    return format_card_done;
}
