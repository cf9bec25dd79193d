// The end-of-run report: statistics as JSON and a summary in words.
#include "sim/stats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "board/lpc2138/timing.h"
#include "storage/le.h"

namespace sim {

namespace {

// Builds the end-of-run report from the devices a RunReport points to and from the card image file
// itself. find_volume turns the boot sector into byte offsets, root_extents turns those into the
// ranges of the root directory, and both read_logged_files and StartupWatch::watch walk these
// ranges slot by slot. StartupWatch has to be attached before the firmware creates its log,
// because it remembers the log slots already there and compares later block writes with them.
// stats_json and exit_summary then render the same RunReport, one for programs and one for people,
// and each reads the log files from the image again.
constexpr size_t kSector = 512;
constexpr size_t kMbrPartition0 = 0x1BE;
constexpr size_t kDirEntry = 32;
constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;
constexpr uint32_t kFat32EndOfChain = 0x0FFFFFF8;
constexpr uint32_t kFat12MaxClusters = 4084;   // fewer than 4085 clusters: FAT12
constexpr uint32_t kFat16MaxClusters = 65524;  // fewer than 65525: FAT16

// A short read at the end of the image sets the stream's fail state, and a seek on a failed stream
// does nothing, so the state is cleared first. A partial sector counts as a failure, although its
// bytes are already in *out.
bool read_sector(std::ifstream& in, uint64_t lba, std::array<uint8_t, kSector>* out)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(lba * kSector));
    in.read(reinterpret_cast<char*>(out->data()), kSector);
    return static_cast<size_t>(in.gcount()) == kSector;
}

// Takes a byte offset where read_sector takes a sector number. *out is left as it was when fewer
// than four bytes could be read.
bool read_u32(std::ifstream& in, uint64_t at, uint32_t* out)
{
    uint8_t b[4];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(b), sizeof b);
    if (in.gcount() != static_cast<std::streamsize>(sizeof b))
        return false;
    *out = le32_load(b);
    return true;
}

// The card's FAT16 or FAT32 volume, read from the image on its own, not
// through the firmware's storage code (whose state is the firmware's, and
// which on wayfarix-emu lives inside the emulated image): what the report
// says about the files cross-checks what the firmware wrote.
struct Volume {
    uint64_t start = 0;  // byte offsets on the card
    uint64_t fat = 0;
    uint64_t data = 0;  // cluster 2
    uint32_t cluster_bytes = 0;
    uint32_t clusters = 0;  // data clusters
    bool fat32 = false;
    uint64_t root = 0;  // FAT16: the fixed root directory
    uint64_t root_bytes = 0;
    uint32_t root_cluster = 0;  // FAT32: the root directory's first cluster
};

// The volume of the first partition (types 0x04, 0x06, 0x0E, 0x0B, 0x0C) or
// of the whole image; its type follows from the cluster count, as the FAT
// standard says. False for anything else (FAT12, exFAT, no file system).
bool find_volume(std::ifstream& in, Volume* v)
{
    std::array<uint8_t, kSector> s{};
    if (!in || !read_sector(in, 0, &s))
        return false;
    uint64_t start = 0;
    const uint8_t type = s[kMbrPartition0 + 4];
    // A partition table and a FAT boot sector both end in 55 AA, so the first byte decides: a boot
    // sector begins with a jump, 0xEB or 0xE9. Without the signature, or with a jump, sector 0
    // itself is taken as the start of the volume and start stays 0.
    if (s[510] == 0x55 && s[511] == 0xAA && s[0] != 0xEB && s[0] != 0xE9) {
        if (type != 0x04 && type != 0x06 && type != 0x0E && type != 0x0B && type != 0x0C)
            return false;
        start = le32_load(&s[kMbrPartition0 + 8]);
        // Loads the partition's boot sector over the partition table in s, so the field reads
        // below serve both layouts. Whatever is needed from the table has to be taken before this.
        if (!read_sector(in, start, &s))
            return false;
    }
    const uint32_t per_cluster = s[13];
    const uint32_t reserved = le16_load(&s[14]);
    const uint32_t fats = s[16];
    const uint32_t root_entries = le16_load(&s[17]);
    // The 16-bit field is zero when the value is held in the 32-bit one, as it is for the FAT size
    // on FAT32. The total sector count on the next line follows the same rule.
    const uint32_t fat_sectors = le16_load(&s[22]) != 0 ? le16_load(&s[22]) : le32_load(&s[36]);
    const uint32_t total = le16_load(&s[19]) != 0 ? le16_load(&s[19]) : le32_load(&s[32]);
    // Checked before the geometry is used: per_cluster is a divisor below and must not be zero.
    // The test with per_cluster - 1 lets only powers of two through, for example 8 & 7 is 0 but 6
    // & 5 is 4.
    if ((s[0] != 0xEB && s[0] != 0xE9) || le16_load(&s[11]) != kSector || per_cluster == 0 ||
        (per_cluster & (per_cluster - 1)) != 0 || reserved == 0 || fats == 0 || fat_sectors == 0)
        return false;
    // Rounded up to whole sectors. 512 entries of 32 bytes take 32 sectors; with 1 reserved sector
    // and 2 FATs of 250 sectors, the data then begins at sector 1 + 500 + 32 = 533 of the volume.
    // FAT32 has no entries here, so this is 0.
    const uint64_t root_sectors = (static_cast<uint64_t>(root_entries) * kDirEntry + kSector - 1) / kSector;
    const uint64_t data_sector = reserved + static_cast<uint64_t>(fats) * fat_sectors + root_sectors;
    // Keeps the unsigned subtraction below from wrapping when the volume has no room for data.
    if (total <= data_sector)
        return false;
    v->clusters = static_cast<uint32_t>((total - data_sector) / per_cluster);
    if (v->clusters <= kFat12MaxClusters)
        return false;
    // 4085 to 65524 clusters make a FAT16 volume, 65525 and more a FAT32 one. The next test
    // demands that the fixed root directory agrees: it must be absent on FAT32 and present on
    // FAT16.
    v->fat32 = v->clusters > kFat16MaxClusters;
    if (v->fat32 != (root_entries == 0))
        return false;
    // From here on sector numbers become byte offsets on the whole card, with the partition start
    // included, so callers need not add it again. On FAT32 root_sectors is 0 and root equals data;
    // the directory is then found through root_cluster.
    v->start = start * kSector;
    v->fat = v->start + static_cast<uint64_t>(reserved) * kSector;
    v->root = v->fat + static_cast<uint64_t>(fats) * fat_sectors * kSector;
    v->root_bytes = static_cast<uint64_t>(root_entries) * kDirEntry;
    v->data = v->root + root_sectors * kSector;
    v->cluster_bytes = per_cluster * kSector;
    v->root_cluster = v->fat32 ? le32_load(&s[44]) & kFat32EntryMask : 0;
    return true;
}

// The byte ranges the root directory takes on the card, in order: the
// fixed area on FAT16, its chain of clusters on FAT32 (a broken or looping
// chain ends the list where it breaks).
std::vector<std::pair<uint64_t, uint64_t>> root_extents(std::ifstream& in, const Volume& v)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (!v.fat32) {
        out.emplace_back(v.root, v.root + v.root_bytes);
        return out;
    }
    uint32_t cluster = v.root_cluster;
    // Valid cluster numbers run from 2 to clusters + 1, so a free entry (0) or a wild number ends
    // the walk. The step limit stops a chain that loops, since a sound one cannot be longer than
    // the number of data clusters.
    for (uint32_t steps = 0; steps < v.clusters && cluster >= 2 && cluster < v.clusters + 2; ++steps) {
        const uint64_t at = v.data + static_cast<uint64_t>(cluster - 2) * v.cluster_bytes;
        out.emplace_back(at, at + v.cluster_bytes);
        uint32_t next = 0;
        // A FAT32 entry is four bytes, so cluster 5 has its successor at byte 20 of the FAT. When
        // it cannot be read, the clusters listed so far are still returned.
        if (!read_u32(in, v.fat + static_cast<uint64_t>(cluster) * 4, &next))
            break;
        // The top four bits of an entry are not part of the cluster number and have to go before
        // the value is compared or followed.
        next &= kFat32EntryMask;
        if (next >= kFat32EndOfChain)
            break;
        cluster = next;
    }
    return out;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The LEDs are lit by a low pin, so a high level reads as "off".
const char* led_word(const Timeline& t, Timeline::Signal s)
{
    return t.level(s) ? "off" : "on";
}

// A live 8.3 slot of a file named LOG*.TXT (in any case).
bool is_log_slot(const uint8_t* d)
{
    // Skips free slots (0x00, 0xE5), long-name pieces (0x0F) and volume labels or directories
    // (0x18). Bytes 3 to 7 of the name are not looked at, so LOG.TXT matches as well as LOG12.TXT,
    // while TESTLOG.TXT does not.
    if (d[0] == 0x00 || d[0] == 0xE5 || d[11] == 0x0F || (d[11] & 0x18))
        return false;
    auto up = [](uint8_t c) { return static_cast<char>(std::toupper(c)); };
    return up(d[0]) == 'L' && up(d[1]) == 'O' && up(d[2]) == 'G' && up(d[8]) == 'T' && up(d[9]) == 'X' &&
           up(d[10]) == 'T';
}

}  // namespace

// Must run before the firmware creates its log, or the new slot would count as an old one. When
// the volume or a sector of its root directory cannot be read, no listener is installed and seen()
// stays false.
void StartupWatch::watch(const std::string& image_path, SdCard& card)
{
    std::ifstream in(image_path, std::ios::binary);
    Volume v;
    if (!find_volume(in, &v))
        return;
    root_ = root_extents(in, v);
    std::array<uint8_t, kSector> s{};
    for (const auto& extent : root_) {
        for (uint64_t at = extent.first; at < extent.second; at += kSector) {
            if (!read_sector(in, at / kSector, &s))
                return;
            // Slots are remembered by their byte offset on the card, the same measure
            // block_written gets by adding the slot's place to the block address.
            for (size_t i = 0; i < kSector; i += kDirEntry)
                if (is_log_slot(&s[i]))
                    old_logs_.push_back(at + i);
        }
    }
    // The callback holds this object and the card by reference, so both must stay where they are
    // for as long as the card can call it.
    card.on_block_written([this, &card](uint64_t address, const uint8_t* data) { block_written(address, data, card); });
}

// Moves through two states. A root directory block with a new log slot sets created_, and the next
// block written, wherever it goes, takes the figures and sets seen_. After that the figures stay
// frozen.
void StartupWatch::block_written(uint64_t address, const uint8_t* data, const SdCard& card)
{
    if (seen_)
        return;
    // Tested before the slots are searched, so the block that brings the new entry does not take
    // the figures itself; that is left to the block after it.
    if (created_) {
        figures_ = card.stats();
        seen_ = true;
        return;
    }
    bool in_root = false;
    for (const auto& extent : root_)
        in_root = in_root || (address >= extent.first && address < extent.second);
    if (!in_root)
        return;
    for (size_t i = 0; i < kSector; i += kDirEntry) {
        const uint64_t at = address + i;
        // A log slot is new when its offset held none at the start, whatever its name. A deleted
        // slot that is used again therefore counts as new, while a rewrite of an old log's entry,
        // say with a larger size, does not.
        if (is_log_slot(data + i) && std::find(old_logs_.begin(), old_logs_.end(), at) == old_logs_.end())
            created_ = true;
    }
}

// One cycle at 58982400 Hz lasts about 16954.21 ps, not a whole number, so the result is a double
// to keep the error from adding up over hundreds of thousands of counts.
double ps_per_busy_wait_count()
{
    return static_cast<double>(kBusyWaitCyclesPerIteration) * static_cast<double>(kPicosPerSecond) /
           static_cast<double>(kCclkHz);
}

// readable becomes true only when the walk gets to the end of the directory. A sector that cannot
// be read returns early with readable false and the files found until then.
LoggedFiles read_logged_files(const std::string& image_path)
{
    LoggedFiles result;
    std::ifstream in(image_path, std::ios::binary);
    Volume v;
    if (!find_volume(in, &v))
        return result;
    std::array<uint8_t, kSector> s{};
    // The long name of the entry being read (low bytes of its characters),
    // gathered from the long-name slots in front of its 8.3 slot.
    static constexpr int kLongNameChars[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::string long_name;
    for (const auto& extent : root_extents(in, v)) {
        for (uint64_t at = extent.first; at < extent.second; at += kDirEntry) {
            const size_t in_sector = static_cast<size_t>((at - extent.first) % kSector);
            // The sector is loaded once, at its first slot, and serves the 15 slots that follow.
            // Extents begin on a sector boundary, which makes the offset within the extent good
            // enough to find the slot.
            if (in_sector == 0 && !read_sector(in, at / kSector, &s))
                return result;
            const uint8_t* d = &s[in_sector];
            if (d[0] == 0x00) {  // end of the directory
                result.readable = true;
                return result;
            }
            if (d[0] == 0xE5) {  // deleted
                long_name.clear();
                continue;
            }
            if (d[11] == 0x0F) {  // a long-name piece: characters 13 * (n - 1) on
                // Pieces are stored last one first. A first byte of 0x42 is piece 2: it starts at
                // character 13 and grows the name to 26, and piece 1 then fills characters 0 to
                // 12. For n = 0 the value wraps, but the next test drops that slot before it is
                // used.
                const size_t piece_at = 13u * ((d[0] & 0x3Fu) - 1u);
                if ((d[0] & 0x3F) == 0)
                    continue;
                if (long_name.size() < piece_at + 13)
                    long_name.resize(piece_at + 13, '\0');
                for (size_t i = 0; i < 13; ++i)
                    long_name[piece_at + i] = static_cast<char>(d[kLongNameChars[i]]);
                continue;
            }
            // A name that does not fill its last piece ends in a NUL, and what follows is padding.
            // The gathered name is cleared for every 8.3 slot, even a directory's, so that it
            // cannot stick to the next file.
            std::string name = long_name.substr(0, long_name.find('\0'));
            long_name.clear();
            if (d[11] & 0x18)
                continue;  // directory or volume label
            std::string base(reinterpret_cast<const char*>(d), 8);
            std::string ext(reinterpret_cast<const char*>(d + 8), 3);
            while (!base.empty() && base.back() == ' ')
                base.pop_back();
            while (!ext.empty() && ext.back() == ' ')
                ext.pop_back();
            // The long name is reported when there is one, otherwise the 8.3 name without its
            // padding. It is fixed before base and ext are put in upper case, so the report keeps
            // the case found on the card.
            if (name.empty())
                name = ext.empty() ? base : base + "." + ext;
            // Which files are logs is decided on the 8.3 name, in any case.
            for (auto* part : {&base, &ext})
                for (char& c : *part)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Wider than is_log_slot, because TESTLOG.TXT counts here too.
            if (ext != "TXT" || !(base.rfind("LOG", 0) == 0 || base == "TESTLOG"))
                continue;
            uint64_t size = le32_load(d + 28);
            result.files.emplace_back(name, size);
            result.bytes += size;
        }
    }
    // A directory whose slots are all in use has no end mark, so running out of extents is a good
    // end as well.
    result.readable = true;
    return result;
}

// The comparison is exact, which works because Timeline::blink_pattern snaps a count within 3 % of
// a known one: 790000 is reported as 800000. A new entry here needs its count among those known
// ones. 600000 is known there but has no meaning here and gives "".
std::string blink_meaning(const std::string& pattern)
{
    static const std::array<std::pair<const char*, const char*>, 5> kMeanings{{
        {"stat2 800000/800000", "no SD card"},
        {"stat2 750000/750000", "the log file cannot be created"},
        {"stat2 500000/500000",
         "the configuration file cannot be created, a log write failed, or logging stopped without a radio link"},
        {"stat0 800000/800000", "an interval record cannot be stored"},
        {"stat0 500000/500000", "logging paused: the logging-enable input is low"},
    }};
    for (const auto& m : kMeanings)
        if (pattern == m.first)
            return m.second;
    return "";
}

// A missing device leaves its object or list empty rather than dropping the key, but "energy" and
// "startup" are left out altogether. num is shared by all number formatting, so each value must be
// streamed or copied before the next one is formatted.
std::string stats_json(const RunReport& r)
{
    std::ostringstream j;
    char num[64];
    std::snprintf(num, sizeof num, "%.6f", to_seconds(r.time));
    j << "{\n  \"virtual_seconds\": " << num << ",\n";
    j << "  \"end\": " << json_string(r.end) << ",\n";
    j << "  \"fault\": " << (r.fault.empty() ? "null" : json_string(r.fault)) << ",\n";
    j << "  \"resets\": " << r.resets << ",\n";
    j << "  \"card_faults\": [";
    if (r.card) {
        const auto& strikes = r.card->strikes();
        for (size_t i = 0; i < strikes.size(); ++i) {
            const SdCard::Strike& s = strikes[i];
            std::snprintf(num, sizeof num, "%.6f", to_seconds(s.time_ps));
            j << (i ? ", " : "") << "{\"fault\": " << json_string(SdCard::fault_name(s.fault)) << ", \"n\": " << s.n
              << ", \"spi_byte\": " << s.spi_byte << ", \"virtual_seconds\": " << num << "}";
        }
    }
    j << "],\n";
    j << "  \"firmware\": {\"overrun_bytes\": ";
    if (r.overrun_bytes < 0)
        j << "null";
    else
        j << r.overrun_bytes;
    j << "},\n";
    j << "  \"card\": {";
    if (r.card) {
        const SdCard::Stats& st = r.card->stats();
        j << "\n    \"image\": " << (r.card_path.empty() ? "null" : json_string(r.card_path)) << ",\n";
        j << "    \"kind\": " << json_string(SdCard::kind_name(r.card->kind())) << ",\n";
        j << "    \"commands\": {";
        // Commands with a zero count are skipped, so the comma depends on whether one was already
        // printed and not on the index.
        bool first = true;
        for (size_t i = 0; i < st.commands.size(); ++i) {
            if (st.commands[i] == 0)
                continue;
            j << (first ? "" : ", ") << "\"" << i << "\": " << st.commands[i];
            first = false;
        }
        j << "},\n";
        j << "    \"blocks_read\": " << st.blocks_read << ",\n";
        j << "    \"blocks_written\": " << st.blocks_written << ",\n";
        j << "    \"spi_bytes\": " << st.spi_bytes << ",\n";
        j << "    \"timing\": " << json_string(r.card->timing().name) << ",\n";
        // Returns a copy because two calls stand in one output expression, and both would
        // otherwise point to the same buffer.
        const auto ms = [&num](Time ps) {
            std::snprintf(num, sizeof num, "%.3f", static_cast<double>(ps) / static_cast<double>(kPicosPerMilli));
            return std::string(num);
        };
        const Durations& busy = r.card->busy_times();
        const Durations& wait = r.card->read_waits();
        j << "    \"busy_max_ms\": " << ms(busy.longest()) << ", \"busy_p99_ms\": " << ms(busy.percentile(99)) << ",\n";
        j << "    \"read_wait_max_ms\": " << ms(wait.longest())
          << ", \"read_wait_p99_ms\": " << ms(wait.percentile(99));
        // The key is absent when nobody watched the start-up, and null when the watch never got as
        // far as a block after a new log entry.
        if (r.startup) {
            j << ",\n    \"startup\": ";
            if (r.startup->seen()) {
                const SdCard::Stats& f = r.startup->figures();
                j << "{\"blocks_read\": " << f.blocks_read << ", \"blocks_written\": " << f.blocks_written
                  << ", \"spi_bytes\": " << f.spi_bytes << "}";
            } else {
                j << "null";
            }
        }
        if (!r.card_path.empty()) {
            LoggedFiles logs = read_logged_files(r.card_path);
            j << ",\n    \"logged_bytes\": " << logs.bytes << ",\n    \"log_files\": {";
            for (size_t i = 0; i < logs.files.size(); ++i)
                j << (i ? ", " : "") << json_string(logs.files[i].first) << ": " << logs.files[i].second;
            j << "}";
        }
        j << "\n  ";
    }
    j << "},\n";
    j << "  \"gps\": {";
    if (r.gps) {
        uint64_t ons = 0;
        // Counts only the entries that switch the power on, so an on, off, on sequence gives 2.
        for (const auto& p : r.gps->power_log())
            ons += p.second ? 1 : 0;
        j << "\n    \"bytes_sent\": " << r.gps->bytes_sent() << ",\n";
        j << "    \"received\": " << json_string(r.gps->received()) << ",\n";
        j << "    \"power_ons\": " << ons << ",\n";
        j << "    \"powered\": " << (r.gps->powered() ? "true" : "false") << "\n  ";
    }
    j << "},\n";
    j << "  \"radio\": {";
    if (r.radio) {
        j << "\n    \"name\": " << json_string(r.radio->name()) << ",\n";
        j << "    \"bytes_to_user\": " << r.radio->bytes_to_user() << ",\n";
        j << "    \"commands\": " << json_string(r.radio->commands()) << ",\n";
        j << "    \"powered\": " << (r.radio->powered() ? "true" : "false") << "\n  ";
    }
    j << "},\n";
    if (r.energy)
        j << "  \"energy\": " << energy_json(*r.energy) << ",\n";
    j << "  \"leds\": {";
    if (r.timeline) {
        const Timeline& t = *r.timeline;
        // With ps_per_count at its default of 0 the pattern comes back empty and "blink" is null.
        std::string blink = t.blink_pattern(r.time, r.ps_per_count);
        j << "\n    \"stat0\": \"" << led_word(t, Timeline::Signal::stat0) << "\",\n";
        j << "    \"stat1\": \"" << led_word(t, Timeline::Signal::stat1) << "\",\n";
        j << "    \"stat2\": \"" << led_word(t, Timeline::Signal::stat2) << "\",\n";
        j << "    \"blink\": " << (blink.empty() ? "null" : json_string(blink)) << "\n  ";
    }
    j << "}\n}\n";
    return j.str();
}

bool write_stats(const std::string& path, const RunReport& r, std::string* error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out << stats_json(r);
    // Pushes the buffered text out before the state is tested, so a full disk is reported too and
    // not just a file that cannot be opened. error may be null.
    out.flush();
    if (!out) {
        if (error)
            *error = "cannot write stats file " + path;
        return false;
    }
    return true;
}

std::string exit_summary(const RunReport& r)
{
    std::ostringstream s;
    char num[64];
    std::snprintf(num, sizeof num, "%.3f", to_seconds(r.time));
    s << "virtual time: " << num << " s (" << r.end << ")";
    if (r.resets)
        s << ", " << r.resets << " watchdog reset" << (r.resets == 1 ? "" : "s");
    s << "\n";
    if (!r.fault.empty())
        s << "fault: " << r.fault << "\n";
    if (r.card) {
        for (const SdCard::Strike& k : r.card->strikes()) {
            std::snprintf(num, sizeof num, "%.3f", to_seconds(k.time_ps));
            s << "card fault: " << SdCard::fault_name(k.fault) << " struck at SPI byte " << k.spi_byte << " (" << num
              << " s)\n";
        }
    }
    if (r.timeline) {
        const Timeline& t = *r.timeline;
        s << "leds: stat0 " << led_word(t, Timeline::Signal::stat0) << ", stat1 "
          << led_word(t, Timeline::Signal::stat1) << ", stat2 " << led_word(t, Timeline::Signal::stat2) << "\n";
        std::string blink = t.blink_pattern(r.time, r.ps_per_count);
        if (blink.empty()) {
            s << "blink: none\n";
        } else {
            // The pattern is split at its space: "stat2 800000/800000" becomes "stat2 blinks
            // 800000/800000: no SD card". A pattern without a known meaning is printed without the
            // colon.
            std::string meaning = blink_meaning(blink);
            size_t sp = blink.find(' ');
            s << "blink: " << blink.substr(0, sp) << " blinks " << blink.substr(sp + 1) << (meaning.empty() ? "" : ": ")
              << meaning << "\n";
        }
    }
    // With instant timing there are no delays worth a line.
    if (r.card && !r.card->timing().instant()) {
        const auto ms = [](Time ps) { return static_cast<double>(ps) / static_cast<double>(kPicosPerMilli); };
        std::snprintf(num, sizeof num, "%.1f ms longest, %.1f ms at 99 %%", ms(r.card->busy_times().longest()),
                      ms(r.card->busy_times().percentile(99)));
        s << "card timing: " << r.card->timing().name << "; busy " << num;
        std::snprintf(num, sizeof num, "%.1f ms longest, %.1f ms at 99 %%", ms(r.card->read_waits().longest()),
                      ms(r.card->read_waits().percentile(99)));
        s << "; read wait " << num << "\n";
    }
    if (r.energy)
        s << energy_summary(*r.energy, r.battery_mah);
    if (r.radio)
        s << "radio name: " << (r.radio->name().empty() ? "(not set)" : r.radio->name()) << "\n";
    // The path decides here, not r.card, since the files are read from the image.
    if (r.card_path.empty()) {
        s << "bytes logged: no card\n";
    } else {
        LoggedFiles logs = read_logged_files(r.card_path);
        if (!logs.readable) {
            s << "bytes logged: card image not readable as FAT16\n";
        } else {
            s << "bytes logged: " << logs.bytes;
            // The first file opens the parenthesis and the others follow a comma, as in "300
            // (LOG0.TXT 100, LOG1.TXT 200)". With no files neither parenthesis is printed.
            for (size_t i = 0; i < logs.files.size(); ++i)
                s << (i ? ", " : " (") << logs.files[i].first << " " << logs.files[i].second;
            s << (logs.files.empty() ? "" : ")") << "\n";
        }
    }
    return s.str();
}

}  // namespace sim
