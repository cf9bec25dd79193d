// The two console menus (file manager, settings) on arbitrary keystrokes.
//
// Input: the keys the user types on the radio link, one every 70 ms of
// virtual time (names typed into the file manager are keys like any other).
// The card holds a configuration file, two logs and a file with a long
// name; the receiver sends a short burst of sentences after each power-on,
// then stays silent, so a test log or a restart stops writing on its own.
// The run ends four seconds after the last key. Besides the sanitizers'
// checks on every buffer: the run never faults, and the card is consistent
// afterwards (our own walk: every chain sound, no cross-links, sizes match
// chains), once the card driver's cached block is on the card, as the
// firmware's next sync would put it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/menus.h"
#include "app/settings.h"
#include "board/board.h"
#include "board/host/run_control.h"
#include "fuzz/fat_check.h"
#include "sim/world.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

extern "C" __attribute__((used)) const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

constexpr size_t max_keys = 120;
constexpr int first_key_ms = 600;
constexpr int key_step_ms = 70;
constexpr int tail_ms = 4000;

const std::string rmc = "$GPRMC,123456.000,A,4807.0380,N,01131.0000,E,0.12,84.40,221226,,,A*6C\r\n";

std::vector<uint8_t> pristine;
std::string image_path;
std::string keys_path;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "menus_fuzzer: %s\n", what.c_str());
    std::abort();
}

std::vector<uint8_t> read_image()
{
    return fuzzcheck::load_image(image_path);
}

void write_image(const std::vector<uint8_t>& m)
{
    if (!fuzzcheck::save_image(image_path, m))
        fail("cannot write the card image");
}

// Mounts the card, powers the radio module and runs the menus in turn, as
// main does once logging has ended.
void menus_forever()
{
    Initialize();
    setup_uart1(115200, 0);
    BT_on();
    if (sd_raw_init() == 0 || openroot() != 0)
        fail("the card does not mount");
    for (;;) {
        config_menu();
        change_settings();
    }
}

bool put_file(const std::string& name, const std::string& content)
{
    const std::string tmp = image_path + ".in";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << content;
    }
    const std::string cmd = "MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + image_path + "@@512' '" + tmp + "' '::" + name + "'";
    const bool ok = std::system(cmd.c_str()) == 0;
    std::remove(tmp.c_str());
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::save_firmware_state_once();
    const char* dir = std::getenv("TMPDIR");
    const std::string base =
        std::string(dir != nullptr ? dir : "/tmp") + "/wayfarix-menus-fuzz-" + std::to_string(getpid());
    image_path = base + ".img";
    keys_path = base + ".keys";
    std::vector<uint8_t> made;
    if (!fuzzcheck::make_card(image_path, &made))
        fail("cannot make the card image (mkfs.fat)");
    std::string log;
    for (int i = 0; i < 30; ++i)
        log += rmc;
    // The settings file as the logger writes it with its defaults.
    char config[200];
    const int config_size = build_config(config);
    if (!put_file("GLOGCON.TXT", std::string(config, static_cast<size_t>(config_size))) || !put_file("LOG0.txt", log) ||
        !put_file("LOG1.txt", rmc) || !put_file("A_long_name_for_a_log_file.txt", log.substr(0, 1500)))
        fail("cannot put the files on the card (mtools)");
    pristine = read_image();
    const std::string sound = fuzzcheck::check(pristine);
    if (!sound.empty())
        fail("the card made by the tools does not pass the walk: " + sound);
    std::atexit([] {
        std::remove(image_path.c_str());
        std::remove(keys_path.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > max_keys)
        return 0;
    {
        std::ofstream k(keys_path, std::ios::trunc);
        for (size_t i = 0; i < size; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "%dms \\x%02X\n", first_key_ms + key_step_ms * static_cast<int>(i),
                          data[i]);
            k << line;
        }
    }
    write_image(pristine);

    // The storage handles the last run left go back to the heap; then the
    // firmware's variables start from their start values.
    fat16_close_file(fd);
    fat16_close_dir(dd);
    fat16_close(fs);
    partition_close(partition);
    host::restore_firmware_state(false);
    sim::reset_world();
    sim::World& w = sim::world();
    std::string error;
    if (!w.card.open_image(image_path, &error))
        fail("card: " + error);
    if (!w.radio.open_console(sim::RadioModule::Console::script, keys_path, &error))
        fail("console: " + error);
    std::string burst;
    for (int i = 0; i < 12; ++i)
        burst += rmc;
    w.gps.set_stream(burst, false);
    const int end_ms = first_key_ms + key_step_ms * static_cast<int>(size) + tail_ms;
    const sim::RunResult r = sim::run_call(menus_forever, sim::seconds(end_ms / 1000.0));
    w.card.close_image();
    if (r.end == sim::RunEnd::fault)
        fail("fault: " + r.fault);

    std::vector<uint8_t> card = read_image();
    if (card.size() != pristine.size())
        fail("the card image changed its size");
    if (raw_block_written == 0 && raw_block_number != sd_raw_no_block) {
        const uint64_t address = static_cast<uint64_t>(raw_block_number) * sd_raw_block_size;
        if (address + sd_raw_block_size > card.size())
            fail("the cached block lies outside the card");
        std::memcpy(card.data() + address, raw_block, sd_raw_block_size);
    }
    // The card as the run left it, for a second opinion from fsck.fat.
    if (const char* dump = std::getenv("MENUS_FUZZER_DUMP"))
        fuzzcheck::save_image(dump, card);
    uint32_t lost = 0;
    const std::string fault = fuzzcheck::check(card, &lost);
    if (!fault.empty())
        fail("the card is inconsistent after the run: " + fault);
    return 0;
}
