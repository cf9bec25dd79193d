// Test wiring of the storage stack: the board's SPI and card-select
// operations drive a sim::SdCard directly, rprintf writes into a string, and
// a memory-backed device serves the FAT16 layers without the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sdcard.h"
#include "storage/fat16.h"
#include "storage/partition.h"

namespace storage_test {

struct BusByte {
    uint8_t mosi;
    uint8_t miso;
    bool selected;
};

// The card behind the SPI operations (null: nothing on the bus).
extern sim::SdCard* card;
// Every byte exchanged while logging is on.
extern std::vector<BusByte> bus_log;
extern bool log_bus;
extern uint8_t spi_divider;
extern std::string diagnostics;  // what rprintf printed

void attach(sim::SdCard* c);  // also resets the log and the pin state

// Runs a shell command; its exit status. Output goes to *out when given.
int shell(const std::string& command, std::string* out = nullptr);
bool have_tools();  // mkfs.fat, mtools and fsck.fat are installed
std::string temp_path(const std::string& name);
std::string source_dir();

// The byte offset on the card of a block (and a byte offset from its start)
// or of a place: what the tests compare with image offsets.
constexpr uint64_t byte_offset(card_block block, uint32_t at = 0)
{
    return static_cast<uint64_t>(block) * device_block_size + at;
}
constexpr uint64_t byte_offset(card_place place)
{
    return byte_offset(place.block, place.at);
}

// The memory device: an image held in a vector.
extern std::vector<uint8_t> mem;
extern bool mem_write_fails;
// When set, a read it answers true for fails (a card that cannot read there).
extern bool (*mem_read_fails)(uint32_t offset, uint16_t length);
extern uint64_t mem_writes;
uint8_t mem_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length);
uint8_t mem_read_interval(card_block block, uint16_t at, uint8_t* buffer, uint16_t interval, uint16_t length,
                          device_read_callback_t callback, void* p);
uint8_t mem_write(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length);
// Block `block` copied to copies - 1 places stride blocks apart (the
// device's FAT copies); it writes nothing back, as it holds nothing.
uint8_t mem_write_copies(card_block block, card_block stride, uint8_t copies);
// Opens the volume held in mem through the memory device (which keeps the
// FAT copies in step), and its root directory; *part must outlive both. False when either cannot be opened.
bool open_mem_volume(partition_struct* part, fat16_fs_struct** fs, fat16_dir_struct** root);
bool load_file(const std::string& path, std::vector<uint8_t>* data);
bool save_file(const std::string& path, const std::vector<uint8_t>& data);

// Closes whatever the root-directory layer holds and clears its variables.
void reset_rootdir();

}  // namespace storage_test
