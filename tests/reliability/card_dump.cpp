// wayfarix-card-dump IMAGE: mounts a card image with the logger's own
// storage stack (card driver over the SPI-mode card model, partition table,
// FAT16) and prints what it finds as JSON on stdout:
//
//   {"init": true, "mounted": true, "diagnostics": "...",
//    "entries": [{"path": "LOG0.txt", "dir": false, "size": 1500,
//                 "cluster": 3, "read": 1500, "data": "24475...."}, ...]}
//
// The root directory and the directories in it are listed; every file is
// read through the file layer ("read" is how many bytes it gave). Exit 0
// when the volume mounted, 1 when it did not, 2 on a usage error.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "sim/sdcard.h"
#include "storage/fat16_dir.h"
#include "storage/fat16_file.h"
#include "storage/rootdir.h"
#include "storage/sd_raw.h"

namespace {

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(const std::vector<uint8_t>& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Reads the whole file through the file layer; stops at an error or a short read.
std::vector<uint8_t> read_all(fat16_fs_struct* vol, const fat16_dir_entry_struct& entry)
{
    std::vector<uint8_t> data;
    fat16_file_struct* file = fat16_open_file(vol, &entry);
    if (file == nullptr)
        return data;
    uint8_t buf[512];
    for (;;) {
        const int16_t n = fat16_read_file(file, buf, sizeof buf);
        if (n <= 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    fat16_close_file(file);
    return data;
}

void list_dir(fat16_fs_struct* vol, fat16_dir_struct* dir, const std::string& prefix, int depth, bool* first)
{
    fat16_dir_entry_struct entry;
    std::vector<fat16_dir_entry_struct> subdirs;
    // A damaged directory could hold a loop of entries; a root holds 512 at most
    // and a sub-directory of one cluster a few hundred.
    for (int n = 0; n < 4096 && fat16_read_dir(dir, &entry); ++n) {
        const std::string name = entry.long_name;
        if (name == "." || name == "..")
            continue;
        const bool is_dir = (entry.attributes & attr_directory) != 0;
        std::printf("%s\n  {\"path\": %s, \"dir\": %s, \"size\": %u, \"cluster\": %u", *first ? "" : ",",
                    json_string(prefix + name).c_str(), is_dir ? "true" : "false",
                    static_cast<unsigned>(entry.file_size), static_cast<unsigned>(entry.cluster));
        *first = false;
        if (!is_dir) {
            const std::vector<uint8_t> data = read_all(vol, entry);
            std::printf(", \"read\": %zu, \"data\": \"%s\"", data.size(), hex(data).c_str());
        } else if (depth == 0) {
            subdirs.push_back(entry);
        }
        std::printf("}");
    }
    for (const auto& d : subdirs) {
        fat16_dir_struct* sub = fat16_open_dir(vol, &d);
        if (sub == nullptr)
            continue;
        list_dir(vol, sub, prefix + d.long_name + "/", depth + 1, first);
        fat16_close_dir(sub);
    }
}

constexpr const char* kUsage =
    "usage: wayfarix-card-dump IMAGE\n"
    "Mounts the card image with the logger's own storage stack and prints the volume\n"
    "as JSON: {\"init\", \"mounted\", \"diagnostics\", \"entries\": [{\"path\", \"dir\", \"size\",\n"
    "\"cluster\", \"read\", \"data\"}]}. Exit 0 mounted, 1 not mounted, 2 usage error.\n"
    "  --help                print this summary and exit\n";

// The one argument, IMAGE; "" with a message on stderr when the command line is wrong.
std::string image_argument(int argc, char** argv, bool* help)
{
    static const option longs[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    std::vector<std::string> images;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "-h", longs, nullptr)) != -1;) {
        if (c == 'h') {
            *help = true;
            return "";
        }
        if (c == 1) {
            images.push_back(optarg);
            continue;
        }
        std::fprintf(stderr, "wayfarix-card-dump: unknown option \"%s\"\n", argv[optind - 1]);
        return "";
    }
    if (images.size() != 1) {
        std::fprintf(stderr, "wayfarix-card-dump: %s\n",
                     images.empty() ? "needs the card IMAGE (wayfarix-card-dump --help)" : "one IMAGE only");
        return "";
    }
    struct stat st {};
    if (stat(images[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "wayfarix-card-dump: %s: %s\n", images[0].c_str(),
                     S_ISDIR(st.st_mode) ? "is a folder, not a card image" : "no such card image");
        return "";
    }
    return images[0];
}

}  // namespace

int main(int argc, char** argv)
{
    bool help = false;
    const std::string image = image_argument(argc, argv, &help);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (image.empty())
        return 2;
    sim::SdCard card;
    std::string error;
    if (!card.open_image(image, &error)) {
        std::fprintf(stderr, "wayfarix-card-dump: %s\n", error.c_str());
        return 2;
    }
    storage_test::attach(&card);
    const bool init = sd_raw_init() == 1;
    const bool mounted = init && openroot() == 0;
    std::printf("{\"init\": %s, \"mounted\": %s, \"diagnostics\": %s, \"entries\": [", init ? "true" : "false",
                mounted ? "true" : "false", json_string(storage_test::diagnostics).c_str());
    if (mounted) {
        bool first = true;
        list_dir(fs, dd, "", 0, &first);
    }
    std::printf("\n]}\n");
    return mounted ? 0 : 1;
}
