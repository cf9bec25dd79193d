// A driver of storage operations on a card image, built once on the
// firmware's storage stack (storage_ops) and once on the reference stack
// (storage_ops_ref). It runs a script of operations through the
// root-directory layer on the SPI card model and prints a transcript: what
// each operation returned, listings, file contents by checksum. Lines that
// start with "figure" carry card traffic and are expected to differ between
// the two stacks; everything else must be the same.
//
//   storage_ops IMAGE < SCRIPT
//
// Script lines (names without spaces, '#' starts a comment):
//   mount                  sd_raw_init, openroot
//   reinit                 sd_raw_init again, as after a sleep
//   swap IMAGE             another card in the slot (then reinit)
//   exists NAME | create NAME | delete NAME | read NAME
//   append NAME BYTES N    N writes of BYTES each at the end of NAME, each synced
//   log N                  the start-up naming and N continuous-logging halves
//   list | list-partial N  the file manager's listing (whole / first N names)
//   list-more N            N more names of a listing, without going back to the start
//   open NAME | write BYTES N | close   the current file: N synced writes
//   listdir PATH           every entry of a directory, read through a handle of its own
//   mkfiles PATH BASE N SUFFIX   N empty files BASE0SUFFIX .. made in the directory PATH
//   firstfree | format | free
//   mark | figure LABEL    card traffic since the last mark
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "card_fixture.h"
#include "storage/rootdir.h"

using namespace storage_test;

namespace {

constexpr int max_log_number = 254;
constexpr uint16_t half_size = 500;

sim::SdCard the_card;
sim::SdCard::Stats marked;

struct Traffic {
    uint64_t reads, writes, spi;
};

Traffic since(const sim::SdCard::Stats& from)
{
    const auto& s = the_card.stats();
    return {s.blocks_read - from.blocks_read, s.blocks_written - from.blocks_written, s.spi_bytes - from.spi_bytes};
}

void print_figure(const std::string& label, const Traffic& t)
{
    std::printf("figure %s reads %llu writes %llu spi %llu\n", label.c_str(), static_cast<unsigned long long>(t.reads),
                static_cast<unsigned long long>(t.writes), static_cast<unsigned long long>(t.spi));
}

uint8_t piece_byte(uint64_t n)
{
    return static_cast<uint8_t>('0' + n % 64);
}

std::string listing(int most, bool from_start = true)
{
    std::string names;
    int count = 0;
    if (from_start)
        rootDirectory_files_stream(1);
    for (char c; count < most && (c = rootDirectory_files_stream(0)) != 0;) {
        names.push_back(c == ',' ? '|' : c);
        count += c == ',';
    }
    return std::to_string(count) + " " + names;
}

uint32_t checksum(const uint8_t* p, size_t n, uint32_t h)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Writes `count` pieces of `bytes` to the open file fd, each followed by a
// sync, and reports the worst piece.
void write_pieces(const std::string& label, const std::string& figure, uint16_t bytes, int count)
{
    uint8_t buffer[half_size * 4];
    Traffic worst{0, 0, 0};
    int worst_at = -1;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        memset(buffer, piece_byte(static_cast<uint64_t>(i)), bytes);
        const auto before = the_card.stats();
        const int16_t written = fat16_write_file(fd, buffer, bytes);
        sd_raw_sync();
        const Traffic t = since(before);
        if (written != static_cast<int16_t>(bytes))
            ++failed;
        if (t.reads + t.writes > worst.reads + worst.writes) {
            worst = t;
            worst_at = i;
        }
    }
    std::printf("%s %d pieces, %d short, size %d\n", label.c_str(), count, failed, fat16_file_size(fd));
    print_figure(figure + "@" + std::to_string(worst_at), worst);
}

void run(const std::string& line)
{
    std::istringstream in(line);
    std::string op;
    if (!(in >> op) || op[0] == '#')
        return;
    std::string name;
    if (op == "mount") {
        const uint8_t init = sd_raw_init();
        std::printf("mount %u %d\n", init, openroot());
    } else if (op == "reinit") {
        std::printf("reinit %u\n", sd_raw_init());
    } else if (op == "swap") {
        std::string path, error;
        in >> path;
        the_card.close_image();
        std::printf("swap %d\n", the_card.open_image(path, &error) ? 1 : 0);
    } else if (op == "exists") {
        in >> name;
        std::printf("exists %s %d\n", name.c_str(), root_file_exists(name.c_str()));
    } else if (op == "create") {
        in >> name;
        fat16_file_struct* f = root_open_new(name.c_str());
        std::printf("create %s %d\n", name.c_str(), f != nullptr ? fat16_file_size(f) : -1);
        fat16_close_file(f);
        sd_raw_sync();
    } else if (op == "delete") {
        in >> name;
        std::printf("delete %s %d\n", name.c_str(), root_delete(name.c_str()));
        sd_raw_sync();
    } else if (op == "read") {
        in >> name;
        fat16_file_struct* f = root_open(name.c_str());
        if (f == nullptr) {
            std::printf("read %s none\n", name.c_str());
            return;
        }
        uint8_t buffer[512];
        uint32_t h = 2166136261u;
        long total = 0;
        for (int16_t got; (got = fat16_read_file(f, buffer, sizeof buffer)) > 0;) {
            h = checksum(buffer, static_cast<size_t>(got), h);
            total += got;
        }
        std::printf("read %s %ld %08x\n", name.c_str(), total, h);
        fat16_close_file(f);
        sd_raw_sync();
    } else if (op == "append") {
        int bytes = 0, count = 0;
        in >> name >> bytes >> count;
        fat16_close_file(fd);
        fd = root_open(name.c_str());
        if (fd == nullptr) {
            std::printf("append %s none\n", name.c_str());
            return;
        }
        int32_t end = 0;
        fat16_seek_file(fd, &end, fat16_seek_end);
        write_pieces("append " + name, "worst-piece", static_cast<uint16_t>(bytes), count);
        fat16_close_file(fd);
        fd = nullptr;
    } else if (op == "log") {
        int count = 0;
        in >> count;
        const auto before = the_card.stats();
        const int n = root_first_free_number("LOG", ".txt", max_log_number);
        char title[32];
        std::snprintf(title, sizeof title, "LOG%d.txt", n < 0 ? max_log_number : n);
        fat16_close_file(fd);
        fd = n < 0 ? nullptr : root_open_new(title);
        sd_raw_sync();
        std::printf("log %s %s\n", title, fd != nullptr ? "open" : "none");
        print_figure("log-start", since(before));
        if (fd != nullptr && count > 0)
            write_pieces("log " + std::string(title), "worst-half", half_size, count);
        fat16_close_file(fd);
        fd = nullptr;
    } else if (op == "list") {
        std::printf("list %s\n", listing(1 << 30).c_str());
    } else if (op == "list-partial") {
        int most = 0;
        in >> most;
        std::printf("list-partial %s\n", listing(most).c_str());
    } else if (op == "list-more") {
        int most = 0;
        in >> most;
        std::printf("list-more %s\n", listing(most, false).c_str());
    } else if (op == "open") {
        in >> name;
        fat16_close_file(fd);
        fd = root_open(name.c_str());
        std::printf("open %s %d\n", name.c_str(), fd != nullptr ? fat16_file_size(fd) : -1);
    } else if (op == "write") {
        int bytes = 0, count = 0;
        in >> bytes >> count;
        if (fd != nullptr) {
            int32_t end = 0;
            fat16_seek_file(fd, &end, fat16_seek_end);
            write_pieces("write", "worst-piece", static_cast<uint16_t>(bytes), count);
        }
    } else if (op == "close") {
        fat16_close_file(fd);
        fd = nullptr;
    } else if (op == "listdir") {
        in >> name;
        fat16_dir_entry_struct e;
        if (!fat16_get_dir_entry_of_path(fs, name.c_str(), &e)) {
            std::printf("listdir %s none\n", name.c_str());
            return;
        }
        fat16_dir_struct* d = fat16_open_dir(fs, &e);
        int count = 0;
        while (d != nullptr && fat16_read_dir(d, &e)) {
            std::printf("  %s attr %02x cluster %u size %u at %llu slots %u\n", e.long_name, e.attributes, e.cluster,
                        static_cast<unsigned>(e.file_size),
                        static_cast<unsigned long long>(storage_test::byte_offset(e.entry_place)), e.entry_slots);
            ++count;
        }
        std::printf("listdir %s %d\n", name.c_str(), count);
        fat16_close_dir(d);
    } else if (op == "mkfiles") {
        std::string base, suffix;
        int count = 0;
        in >> name >> base >> count >> suffix;
        fat16_dir_entry_struct e;
        fat16_dir_struct* d = fat16_get_dir_entry_of_path(fs, name.c_str(), &e) ? fat16_open_dir(fs, &e) : nullptr;
        int made = 0;
        for (int i = 0; d != nullptr && i < count; ++i)
            made += fat16_create_file(d, (base + std::to_string(i) + suffix).c_str(), &e);
        fat16_close_dir(d);
        sd_raw_sync();
        std::printf("mkfiles %s %d\n", name.c_str(), made);
    } else if (op == "firstfree") {
        std::printf("firstfree %d\n", root_first_free_number("LOG", ".txt", max_log_number));
    } else if (op == "format") {
        root_format();
        sd_raw_sync();
        std::printf("format\n");
    } else if (op == "free") {
        std::printf("free %u\n", static_cast<unsigned>(fat16_get_fs_free(fs)));
    } else if (op == "mark") {
        marked = the_card.stats();
    } else if (op == "figure") {
        std::string label;
        in >> label;
        print_figure(label, since(marked));
    } else {
        std::printf("unknown %s\n", op.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE < SCRIPT\n", argv[0]);
        return 2;
    }
    std::string error;
    if (!the_card.open_image(argv[1], &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    attach(&the_card);
    for (std::string line; std::getline(std::cin, line);) {
        run(line);
        if (!diagnostics.empty()) {
            std::printf("printed %s", diagnostics.c_str());
            diagnostics.clear();
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    sd_raw_sync();
    return 0;
}
