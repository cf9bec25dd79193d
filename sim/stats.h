// What a simulator run reports at its end: the --stats JSON file and the
// short summary on the terminal. Shared by wayfarix-sim and the emulator.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices.h"
#include "sim/energy.h"
#include "sim/sdcard.h"
#include "sim/time.h"

namespace sim {

// Virtual time one busy_wait count takes with the PLL connected.
double ps_per_busy_wait_count();

// The log files in the root directory of a FAT16 or FAT32 card image (LOG*.TXT and
// TESTLOG.TXT), with their sizes.
struct LoggedFiles {
    bool readable = false;  // the image holds a FAT16 or FAT32 volume we could read
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, uint64_t>> files;  // 8.3 name ("LOG0.TXT"), size
};
LoggedFiles read_logged_files(const std::string& image_path);

// The card traffic of the start-up: from reset up to and including the
// first block the card writes after the new log file's entry reached it
// (the logger writes its first log data then: the block that goes out first
// is the one the log's first cluster was taken in). The new log is an 8.3
// slot LOG*.TXT in the root directory where there was none at the start.
class StartupWatch {
public:
    // Reads the root directory's place and its log slots from the image and
    // listens to the card's block writes.
    void watch(const std::string& image_path, SdCard& card);
    bool seen() const { return seen_; }
    const SdCard::Stats& figures() const { return figures_; }

private:
    void block_written(uint64_t address, const uint8_t* data, const SdCard& card);
    std::vector<std::pair<uint64_t, uint64_t>> root_;  // the root directory's byte ranges at the start
    std::vector<uint64_t> old_logs_;                   // offsets of the log slots at the start
    bool created_ = false;
    bool seen_ = false;
    SdCard::Stats figures_;
};

// The chip's flash at the end of a run (the emulator's; the simulator has
// none): the installed application's header and what IAP did.
struct FlashReport {
    bool app_header = false;  // a header of ours at the application's start
    std::string version;      // "1.2.3" when there is one
    bool crc_ok = false;      // the header and the image's CRC are good
    uint64_t erases = 0;
    uint64_t copies = 0;
    bool power_cut = false;  // an armed --flash-fault struck
};

struct RunReport {
    Time time = 0;          // virtual time at the end
    uint64_t resets = 0;    // watchdog resets
    std::string end;        // "until", "returned" or "fault"
    std::string fault;      // what went wrong, "" when nothing
    std::string card_path;  // "" without a card
    const SdCard* card = nullptr;
    const GpsReceiver* gps = nullptr;
    const RadioModule* radio = nullptr;
    const Timeline* timeline = nullptr;
    double ps_per_count = 0;  // for the blink pattern
    // Receiver bytes continuous logging had to drop because the card fell
    // behind (the firmware's own count); -1 when it could not be read.
    int64_t overrun_bytes = -1;
    const StartupWatch* startup = nullptr;
    const FlashReport* flash = nullptr;
    const EnergyReport* energy = nullptr;  // the charge the run drew
    double battery_mah = kDefaultBatteryMah;
};

// "stat2 800000/800000" -> "no SD card"; "" for a pattern without a known meaning.
std::string blink_meaning(const std::string& pattern);

// The JSON document of --stats.
std::string stats_json(const RunReport& r);
bool write_stats(const std::string& path, const RunReport& r, std::string* error);

// A few lines for the terminal: time, LEDs, blink in words, radio name, bytes logged.
std::string exit_summary(const RunReport& r);

}  // namespace sim
