// The firmware's program-wide variables, put back to their start values at
// every start of the reset path: the partial link of the firmware keeps them
// in the sections fw_data and fw_bss, whose bounds the linker provides.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "board/host/run_control.h"

extern "C" {
extern char __start_fw_data[] __attribute__((weak));
extern char __stop_fw_data[] __attribute__((weak));
extern char __start_fw_bss[] __attribute__((weak));
extern char __stop_fw_bss[] __attribute__((weak));
}

namespace host {

namespace {

std::vector<uint8_t>& initial_data()
{
    static std::vector<uint8_t> v;
    return v;
}
bool g_saved = false;
bool g_dirty = false;  // the firmware may have run since the last restore

// Each state the firmware left behind at a restore. It may hold the only
// pointers to heap blocks the firmware allocated (the storage handles); kept
// here they stay reachable, so that the leak checker does not report them.
// The container is never destroyed: the leak check runs after the static
// destructors at exit.
std::vector<std::unique_ptr<std::vector<uint8_t>>>& old_states()
{
    static auto* v = new std::vector<std::unique_ptr<std::vector<uint8_t>>>();
    return *v;
}

// The sections hold instrumented globals with their red zones in between,
// so these copies go byte by byte and outside the address checks.
__attribute__((no_sanitize_address)) void copy_from(const char* from, size_t n, uint8_t* to)
{
    const volatile char* f = from;
    for (size_t i = 0; i < n; ++i)
        to[i] = static_cast<uint8_t>(f[i]);
}
__attribute__((no_sanitize_address)) void copy_to(char* to, const uint8_t* from, size_t n)
{
    volatile char* t = to;
    for (size_t i = 0; i < n; ++i)
        t[i] = static_cast<char>(from[i]);
}
__attribute__((no_sanitize_address)) void zero(char* to, size_t n)
{
    volatile char* t = to;
    for (size_t i = 0; i < n; ++i)
        t[i] = 0;
}

// Taken before main(), before any firmware code can run.
__attribute__((constructor)) void save_at_start()
{
    save_firmware_state_once();
}

}  // namespace

size_t firmware_data_size()
{
    return (__start_fw_data && __stop_fw_data) ? static_cast<size_t>(__stop_fw_data - __start_fw_data) : 0;
}
size_t firmware_bss_size()
{
    return (__start_fw_bss && __stop_fw_bss) ? static_cast<size_t>(__stop_fw_bss - __start_fw_bss) : 0;
}

void save_firmware_state_once()
{
    if (g_saved)
        return;
    g_saved = true;
    std::vector<uint8_t>& v = initial_data();
    v.resize(firmware_data_size());
    if (!v.empty())
        copy_from(__start_fw_data, v.size(), v.data());
    g_dirty = true;
}

void restore_firmware_state(bool keep_old)
{
    save_firmware_state_once();
    size_t data = firmware_data_size(), bss = firmware_bss_size();
    if (keep_old && g_dirty && data + bss > 0) {
        // Pointers keep their alignment in the copy: both parts start on 16 bytes.
        size_t bss_at = (data + 15) & ~size_t{15};
        auto old = std::make_unique<std::vector<uint8_t>>(bss_at + bss);
        if (data)
            copy_from(__start_fw_data, data, old->data());
        if (bss)
            copy_from(__start_fw_bss, bss, old->data() + bss_at);
        old_states().push_back(std::move(old));
    }
    const std::vector<uint8_t>& v = initial_data();
    if (!v.empty())
        copy_to(__start_fw_data, v.data(), v.size());
    if (bss)
        zero(__start_fw_bss, bss);
    g_dirty = true;
}

}  // namespace host
