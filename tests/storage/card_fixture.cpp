/*
 * Joins the storage stack to simulated hardware in two separate ways. The board's SPI and
 * card-select functions at the end pass each byte to the attached card model, together with a
 * select state worked out from the two pin flags. The memory device instead serves block reads and
 * writes from the mem vector, with switches that make them fail. Both rest on program-wide state,
 * so attach comes before any card traffic, and mem is filled before open_mem_volume. The rest runs
 * shell tools, moves images between files and mem, and takes the root-directory layer down between
 * uses.
 */
#include "card_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "board/board.h"
#include "board/rprintf.h"
#include "storage/rootdir.h"

namespace storage_test {

sim::SdCard* card = nullptr;
std::vector<BusByte> bus_log;
bool log_bus = false;
uint8_t spi_divider = 0;
std::string diagnostics;
std::vector<uint8_t> mem;
bool mem_write_fails = false;
bool (*mem_read_fails)(uint32_t offset, uint16_t length) = nullptr;
uint64_t mem_writes = 0;

namespace {
bool cs_output = false;
bool cs_high = true;

int capture(int c)
{
    diagnostics.push_back(static_cast<char>(c));
    return c;
}
}  // namespace

// The card is borrowed, so it must outlive its use here. The select line starts released and high,
// so the card sees itself unselected until the driver has made the line an output and pulled it
// low. The memory device and spi_divider keep their state.
void attach(sim::SdCard* c)
{
    card = c;
    bus_log.clear();
    log_bus = false;
    cs_output = false;
    cs_high = true;
    diagnostics.clear();
    rprintf_devopen(capture);
}

int shell(const std::string& command, std::string* out)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (out != nullptr)
        *out = text;
    // A command ended by a signal has no exit status and gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tools()
{
    return shell("command -v mkfs.fat && command -v mcopy && command -v fsck.fat") == 0;
}

std::string temp_path(const std::string& name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/wayfarix-storage-" + std::to_string(getpid()) + "-" + name;
}

std::string source_dir()
{
    return STORAGE_TEST_SOURCE_DIR;
}

namespace {

uint8_t mem_read_bytes(uint64_t offset, uint8_t* buffer, uint16_t length)
{
    // The range test comes first, so mem_read_fails is asked only about reads that lie inside the
    // image.
    if (offset + length > mem.size() || (mem_read_fails && mem_read_fails(static_cast<uint32_t>(offset), length)))
        return 0;
    memcpy(buffer, mem.data() + offset, length);
    return 1;
}

uint8_t mem_write_bytes(uint64_t offset, const uint8_t* buffer, uint16_t length)
{
    // A refused write leaves both mem and the mem_writes count as they were.
    if (mem_write_fails || offset + length > mem.size())
        return 0;
    ++mem_writes;
    memcpy(mem.data() + offset, buffer, length);
    return 1;
}

}  // namespace

uint8_t mem_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length)
{
    return mem_read_bytes(byte_offset(block, at), buffer, length);
}

uint8_t mem_read_interval(card_block block, uint16_t at, uint8_t* buffer, uint16_t interval, uint16_t length,
                          device_read_callback_t callback, void* p)
{
    if (buffer == nullptr || callback == nullptr || interval == 0 || length < interval)
        return 0;
    card_place place = card_place_of(block, at);
    // Only whole intervals are read: length 100 with interval 32 gives three calls and leaves the
    // last 4 bytes unread, still a success.
    while (length >= interval) {
        if (!mem_read(place.block, place.at, buffer, interval))
            return 0;
        // A callback that answers 0 ends the walk early, which counts as success; only a failed
        // read or bad arguments return 0.
        if (!callback(buffer, place, p))
            return 1;
        place = card_place_after(place, interval);
        length = static_cast<uint16_t>(length - interval);
    }
    return 1;
}

uint8_t mem_write(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length)
{
    return mem_write_bytes(byte_offset(block, at), buffer, length);
}

uint8_t mem_write_copies(card_block block, card_block stride, uint8_t copies)
{
    // Counting starts at 1 because copy 0 is the source: block 1 with stride 256 and 2 copies
    // writes block 257 only.
    for (uint8_t k = 1; k < copies; ++k) {
        if (!mem_write(block + k * stride, 0, mem.data() + byte_offset(block), 512))
            return 0;
    }
    return 1;
}

bool open_mem_volume(partition_struct* part, fat16_fs_struct** fs, fat16_dir_struct** root)
{
    *part = {mem_read, mem_read_interval, mem_write, 0xFF, 0, 0};
    part->device_write_copies = mem_write_copies;
    *fs = fat16_open(part);
    *root = nullptr;
    // On failure *fs may still hold an open volume, which the caller has to close.
    if (*fs == nullptr)
        return false;
    fat16_dir_entry_struct root_entry;
    if (fat16_get_dir_entry_of_path(*fs, "/", &root_entry) != 1)
        return false;
    *root = fat16_open_dir(*fs, &root_entry);
    return *root != nullptr;
}

bool load_file(const std::string& path, std::vector<uint8_t>* data)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    // The stream was opened at its end, so this position is the file's size.
    const std::streamsize size = in.tellg();
    in.seekg(0);
    data->resize(static_cast<size_t>(size));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(data->data()), size));
}

bool save_file(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Also false when the open failed, since writing to a failed stream does nothing.
    return static_cast<bool>(out);
}

// Closes from the inside out: file and directory first, then the volume they belong to, then the
// partition beneath it.
void reset_rootdir()
{
    fat16_close_file(fd);
    fat16_close_dir(dd);
    dd = nullptr;
    // Finish a half-delivered name; with no directory the listing then ends.
    while (rootDirectory_files_stream(0) != 0) {
    }
    fat16_close(fs);
    partition_close(partition);
    fd = nullptr;
    dd = nullptr;
    fs = nullptr;
    partition = nullptr;
}

}  // namespace storage_test

// ---- the board's SPI and card-select operations, wired to the card --------

using storage_test::card;

void spi_select_pins() {}
void spi_release_pins() {}
void spi_set_control(uint8_t) {}
void spi_set_clock_divider(uint8_t v)
{
    storage_test::spi_divider = v;
}

uint8_t spi_exchange(uint8_t b)
{
    const bool selected = storage_test::cs_output && !storage_test::cs_high;
    // An empty slot answers 0xFF, like a data line that idles high.
    const uint8_t r = card != nullptr ? card->exchange(b, selected) : 0xFF;
    if (storage_test::log_bus)
        storage_test::bus_log.push_back({b, r, selected});
    return r;
}

void card_select_output(uint8_t on)
{
    storage_test::cs_output = on != 0;
}

// The level is kept even while the line is released and takes effect once it becomes an output.
void card_select_drive(uint8_t high)
{
    storage_test::cs_high = high != 0;
}

uint8_t card_select_read()
{
    // A driven line reads back its own level, so a card can be detected only while the line is
    // released.
    if (storage_test::cs_output)
        return storage_test::cs_high ? 1 : 0;
    // Released: the card's pull-up holds the line high when a card is in.
    return card != nullptr && card->present() ? 1 : 0;
}

void busy_wait(uint32_t) {}
