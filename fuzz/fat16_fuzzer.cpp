// The FAT16/FAT32 stack on a mutated card image, served from memory.
//
// Input: one byte L, then L bytes of operation script, then the image's
// first bytes (the rest of the image reads as zeros). The script drives the
// root-directory layer and the file layer: list, find, open and read, write
// at a position, create, delete, delete all, resize, listing a
// sub-directory and creating a file in it, and the free count. Besides the sanitizers' checks:
// - no write ever lands in the master boot record or the volume's boot
//   sector (reads and writes past the image's end are refused, as a card
//   refuses addresses beyond its capacity);
// - every loop the stack offers ends (listings are bounded by the slots
//   the directory can hold);
// - an image whose chains are sound before the run (our own walk) is still
//   sound after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fat_check.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/rootdir.h"
#include "tests/storage/card_fixture.h"

namespace {

constexpr size_t image_bytes = 4200 * 512;

uint32_t protected_start = 0;  // the volume's boot sector
bool bad_access = false;

uint8_t guarded_write(card_block block, uint16_t at, const uint8_t* buffer, uint16_t length)
{
    const uint64_t offset = storage_test::byte_offset(block, at);
    const uint64_t end = offset + length;
    if (length != 0 && (offset < 512 || (offset < protected_start + 512 && end > protected_start)))
        bad_access = true;
    return storage_test::mem_write(block, at, buffer, length);
}

uint8_t guarded_read(card_block block, uint16_t at, uint8_t* buffer, uint16_t length)
{
    return storage_test::mem_read(block, at, buffer, length);
}

uint8_t guarded_read_interval(card_block block, uint16_t at, uint8_t* buffer, uint16_t interval, uint16_t length,
                              device_read_callback_t callback, void* p)
{
    return storage_test::mem_read_interval(block, at, buffer, interval, length, callback, p);
}

[[noreturn]] void fail(const std::string& what)
{
    std::string shown;
    for (char c : what)
        shown += (c >= 0x20 && c < 0x7F) ? std::string(1, c) : "\\x" + std::to_string(static_cast<uint8_t>(c));
    std::fprintf(stderr, "fat16_fuzzer: %s\n", shown.c_str());
    // The image as the run left it, for a look with mtools or fsck.fat.
    if (const char* dump = std::getenv("FAT16_FUZZER_DUMP"))
        storage_test::save_file(dump, storage_test::mem);
    std::abort();
}

// The script, read byte by byte; zeros once it runs out.
struct Script {
    const uint8_t* p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    bool done() const { return n == 0; }
};

// A name: a short one from the script, or one of the names the fuzzer
// meets on real cards.
std::string name_from(Script& s)
{
    static const char* const known[] = {
        "GLOGCON.TXT", "LOG0.txt", "LOG1.txt", "Testlog.txt", "A", "a_rather_long_file_name_of_31_c", "SUB", "NEW.BIN"};
    const uint8_t k = s.byte();
    if (k < 0xC0)
        return known[k % (sizeof known / sizeof known[0])];
    std::string name;
    for (int i = 0, len = k - 0xC0; i < len; ++i)
        name.push_back(static_cast<char>(s.byte()));
    return name;
}

void list_root()
{
    // A root directory holds at most 65535 slots of 32 characters each.
    rootDirectory_files_stream(1);
    for (uint32_t i = 0;; ++i) {
        if (i > 65536u * 40)
            fail("the root listing does not end");
        if (rootDirectory_files_stream(0) == 0)
            break;
    }
    char buf[128];
    rootDirectory_files(buf, sizeof buf);
    if (std::memchr(buf, 0, sizeof buf) == nullptr)
        fail("rootDirectory_files left its buffer unterminated");
}

void read_whole(fat16_file_struct* f)
{
    uint8_t buf[700];
    for (uint32_t i = 0;; ++i) {
        if (i > (1u << 17))
            fail("reading a file does not end");
        const int16_t got = fat16_read_file(f, buf, sizeof buf);
        if (got <= 0)
            break;
        if (got > static_cast<int16_t>(sizeof buf))
            fail("a read returned more than was asked for");
    }
}

void write_some(fat16_file_struct* f, Script& s)
{
    uint8_t buf[1100];
    const uint16_t len = static_cast<uint16_t>((s.byte() << 3) % sizeof buf);
    for (uint16_t i = 0; i < len; ++i)
        buf[i] = static_cast<uint8_t>(i * 7 + 1);
    const int16_t put = fat16_write_file(f, buf, len);
    if (put > static_cast<int16_t>(len))
        fail("a write reported more than it was given");
}

// Lists a sub-directory, then creates (or opens again) a file in it and
// writes to it, which may grow the directory by a cluster.
void in_sub(const std::string& name, Script& s)
{
    fat16_dir_entry_struct e;
    if (!fat16_get_dir_entry_of_path(fs, ("/" + name).c_str(), &e))
        return;
    fat16_dir_struct* sub = fat16_open_dir(fs, &e);
    if (sub == nullptr)
        return;
    fat16_dir_entry_struct child;
    for (uint32_t i = 0; fat16_read_dir(sub, &child); ++i)
        if (i > 65536u * 16)
            fail("a sub-directory listing does not end");
    const std::string file = name_from(s);
    if (fat16_create_file(sub, file.c_str(), &child)) {
        fat16_file_struct* f = fat16_open_file(fs, &child);
        if (f != nullptr) {
            int32_t end = 0;
            fat16_seek_file(f, &end, fat16_seek_end);
            write_some(f, s);
            fat16_close_file(f);
        }
    }
    fat16_close_dir(sub);
}

void run_script(Script& s)
{
    for (int ops = 0; ops < 24 && !s.done(); ++ops) {
        const uint8_t op = s.byte();
        switch (op % 11) {
            case 0:
                list_root();
                break;
            case 1:
                root_file_exists(name_from(s).c_str());
                break;
            case 2: {
                fat16_file_struct* f = root_open(name_from(s).c_str());
                if (f != nullptr) {
                    int32_t at = static_cast<int32_t>(s.byte()) * 97;
                    fat16_seek_file(f, &at, fat16_seek_set);
                    read_whole(f);
                    fat16_close_file(f);
                }
                break;
            }
            case 3: {
                fat16_file_struct* f = root_open(name_from(s).c_str());
                if (f != nullptr) {
                    int32_t at = static_cast<int32_t>(s.byte()) * 131;
                    const uint8_t whence = s.byte() % 3;
                    if (whence == fat16_seek_end)
                        at = -at / 4;
                    fat16_seek_file(f, &at, whence);
                    write_some(f, s);
                    fat16_close_file(f);
                }
                break;
            }
            case 4: {
                fat16_file_struct* f = root_open_new(name_from(s).c_str());
                if (f != nullptr) {
                    write_some(f, s);
                    fat16_close_file(f);
                }
                break;
            }
            case 5:
                root_delete(name_from(s).c_str());
                break;
            case 6:
                root_format();
                break;
            case 7: {
                fat16_file_struct* f = root_open(name_from(s).c_str());
                if (f != nullptr) {
                    fat16_resize_file(f, static_cast<uint32_t>(s.byte()) * 300);
                    fat16_close_file(f);
                }
                break;
            }
            case 8: {
                const std::string dir = name_from(s);
                in_sub(dir, s);
                break;
            }
            case 9:
                fat16_get_fs_free(fs);
                fat16_get_fs_size(fs);
                break;
            default: {
                // Appends in the logger's own pattern: one file, many short writes.
                fat16_file_struct* f = root_open_new(name_from(s).c_str());
                if (f != nullptr) {
                    int32_t end = 0;
                    fat16_seek_file(f, &end, fat16_seek_end);
                    for (int i = 0, n = s.byte() % 8; i < n; ++i)
                        write_some(f, s);
                    fat16_close_file(f);
                }
                break;
            }
        }
    }
}

bool mount()
{
    partition = partition_open(guarded_read, guarded_read_interval, guarded_write, 0);
    if (partition == nullptr)
        partition = partition_open(guarded_read, guarded_read_interval, guarded_write, -1);
    if (partition == nullptr)
        return false;
    protected_start = partition->offset * 512;
    fs = fat16_open(partition);
    if (fs == nullptr)
        return false;
    fat16_get_dir_entry_of_path(fs, "/", &dir_entry);
    dd = fat16_open_dir(fs, &dir_entry);
    return dd != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t script_len = data[0] < size - 1 ? data[0] : size - 1;
    Script script{data + 1, script_len};
    const uint8_t* image = data + 1 + script_len;
    const size_t image_len = size - 1 - script_len;
    if (image_len > image_bytes)
        return 0;

    storage_test::mem.assign(image_bytes, 0);
    std::memcpy(storage_test::mem.data(), image, image_len);
    storage_test::mem_write_fails = false;
    bad_access = false;
    protected_start = 0;
    bool sound_before = false;
    if (mount()) {
        sound_before = fuzzcheck::check(storage_test::mem, nullptr, protected_start).empty();
        run_script(script);
    }
    storage_test::reset_rootdir();
    if (const char* dump = std::getenv("FAT16_FUZZER_DUMP"))
        storage_test::save_file(dump, storage_test::mem);

    if (bad_access)
        fail("a write to the partition table or the boot sector");
    if (sound_before) {
        const std::string after = fuzzcheck::check(storage_test::mem, nullptr, protected_start);
        if (!after.empty())
            fail("sound chains before the run, after it: " + after);
    }
    return 0;
}
