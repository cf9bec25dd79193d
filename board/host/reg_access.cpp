// Register access of the board code in the host build: every access goes to
// the simulated chip and costs a fixed number of processor clocks, so that
// polling loops let virtual time pass and the devices move on.
#include "board/lpc2138/reg_access.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "board/host/run_control.h"
#include "sim/stop_signal.h"
#include "sim/world.h"

namespace host {

namespace {

constexpr uint32_t kVICVectAddr = 0xFFFFF030;
constexpr uint32_t kU1LSR = 0xE0010014;

// Handlers that the firmware stored in the VIC; the register holds a token.
constexpr size_t kMaxHandlers = 16;
std::array<void (*)(), kMaxHandlers> g_handlers{};
constexpr uint32_t kTokenStep = 0x10;

void (*handler_for(uint32_t token))()
{
    if (token == 0 || token % kTokenStep != 0 || token / kTokenStep > kMaxHandlers)
        return nullptr;
    return g_handlers[token / kTokenStep - 1];
}

void take_interrupt()
{
    RunControl& rc = run_control();
    sim::Chip& chip = sim::world().chip;
    rc.in_handler = true;
    // The IRQ vector loads the handler's address from VICVectAddr.
    charge_cycles(kRegisterAccessCycles);
    uint32_t token = chip.read(kVICVectAddr, 4);
    void (*fn)() = handler_for(token);
    if (fn == nullptr) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "IRQ taken with VICVectAddr 0x%08X, which is no installed handler", token);
        rc.fault = buf;
        leave(kJumpFault);
    }
    fn();
    rc.in_handler = false;
}

// Counts reads in a row that found nothing on the chip changed.
void note_read()
{
    RunControl& rc = run_control();
    uint64_t a = sim::world().chip.activity();
    if (a != rc.last_activity) {
        rc.last_activity = a;
        rc.idle_reads = 0;
        return;
    }
    ++rc.idle_reads;
}

// After a run of reads that found nothing changed, time runs to the next
// event before the next read, so that this read already sees what the event
// changed (a read that returned the old value is never followed by a jump
// the firmware has not looked at yet).
void skip_if_idle()
{
    RunControl& rc = run_control();
    sim::World& w = sim::world();
    if (w.chip.activity() != rc.last_activity)
        rc.idle_reads = 0;
    if (rc.idle_reads < kIdleReadsBeforeSkip)
        return;
    rc.idle_reads = 0;
    sim::Time t = w.chip.next_event_time();
    if (w.radio.interactive() && t > w.chip.now() + kInteractiveSkip)
        t = w.chip.now() + kInteractiveSkip;
    if (t > rc.until)
        t = rc.until;
    if (t > w.chip.now())
        w.chip.advance_to(t);
    rc.last_activity = w.chip.activity();
}

}  // namespace

RunControl g_run_control;

void charge_cycles(uint64_t cycles)
{
    sim::Chip& chip = sim::world().chip;
    sim::Time d = chip.cycles_to_time(cycles);
    if (!chip.advance_quietly(d))
        chip.advance_to(chip.now() + d);
}

void leave(Jump why)
{
    RunControl& rc = run_control();
    if (rc.active)
        std::longjmp(rc.jump, why);
    const sim::Chip& chip = sim::world().chip;
    const char* what = why == kJumpReset ? "watchdog reset" : why == kJumpFault ? "fault" : "end of run";
    std::fprintf(stderr, "wayfarix: %s outside a run: %s\n", what,
                 !rc.fault.empty() ? rc.fault.c_str() : chip.fault().c_str());
    std::abort();
}

namespace {

// Whether after_access() has anything to do: the common case is nothing.
bool nothing_to_attend(const RunControl& rc, const sim::Chip& chip)
{
    return chip.now() < rc.until && !sim::stop_requested() && !chip.faulted() && rc.fault.empty() &&
           !chip.reset_due() && !chip.powered_down() && !chip.idle() && (rc.in_handler || !chip.irq_pending());
}

__attribute__((noinline)) void attend()
{
    RunControl& rc = run_control();
    sim::Chip& chip = sim::world().chip;
    if (chip.faulted() || !rc.fault.empty())
        leave(kJumpFault);
    if (chip.reset_due())
        leave(kJumpReset);
    if (chip.now() >= rc.until || sim::stop_requested())
        leave(kJumpUntil);
    if (chip.powered_down()) {
        if (!chip.sleep(rc.until))
            leave(kJumpUntil);
        if (chip.faulted())
            leave(kJumpFault);
        rc.idle_reads = 0;
    }
    if (chip.idle()) {
        // The core stands still until an enabled interrupt source is raised.
        // With a person at the console, virtual time keeps pace with theirs.
        sim::RadioModule& radio = sim::world().radio;
        for (;;) {
            sim::Time limit = rc.until;
            if (radio.interactive() && chip.now() + kInteractiveSkip < limit)
                limit = chip.now() + kInteractiveSkip;
            if (chip.idle_wait(limit))
                break;
            if (chip.now() >= rc.until || sim::stop_requested())
                leave(kJumpUntil);
            radio.pace(chip.now());
            chip.devices_changed();
        }
        if (chip.faulted())
            leave(kJumpFault);
        if (chip.reset_due())
            leave(kJumpReset);
        rc.idle_reads = 0;
    }
    if (!rc.in_handler && chip.irq_pending())
        take_interrupt();
}

}  // namespace

void after_access()
{
    if (!nothing_to_attend(run_control(), sim::world().chip))
        attend();
}

}  // namespace host

namespace host {
namespace {

// The full path of a read, once its clocks were charged.
__attribute__((noinline)) uint32_t read_after_charge(uint32_t addr)
{
    sim::World& w = sim::world();
    uint32_t v;
    host::skip_if_idle();
    host::after_access();
    v = w.chip.read(addr, 4);
    if (addr == host::kU1LSR && (v & 1) == 0 && w.radio.interactive())
        w.radio.pace(w.chip.now());
    host::note_read();
    host::after_access();
    return v;
}

}  // namespace
}  // namespace host

uint32_t reg_read(uint32_t addr)
{
    sim::Chip& chip = sim::world().chip;
    host::RunControl& rc = host::run_control();
    sim::Time d = chip.cycles_to_time(host::kRegisterAccessCycles);
    uint32_t v;
    // A polling loop's read: its clocks pass without an event, no skip is
    // due, and the read changes nothing the firmware could notice but SPI0's
    // flags. It counts the read as skip_if_idle() and note_read() do: all that
    // the full path would do then.
    uint64_t a = chip.activity();
    if ((a != rc.last_activity || rc.idle_reads < host::kIdleReadsBeforeSkip) && rc.fault.empty() &&
        chip.poll_read(d, rc.until, rc.in_handler, addr, &v)) {
        a = chip.activity();
        if (a != rc.last_activity) {
            rc.last_activity = a;
            rc.idle_reads = 0;
        } else {
            ++rc.idle_reads;
        }
        return v;
    }
    host::charge_cycles(host::kRegisterAccessCycles);
    return host::read_after_charge(addr);
}

namespace host {
namespace {

// A store of `size` bytes: it ends any run of idle polls.
void store(uint32_t addr, uint32_t value, unsigned size)
{
    sim::World& w = sim::world();
    run_control().idle_reads = 0;
    charge_cycles(kRegisterAccessCycles);
    w.chip.write(addr, value, size);
    after_access();
}

}  // namespace
}  // namespace host

void reg_write(uint32_t addr, uint32_t value)
{
    host::store(addr, value, 4);
}

void reg_write8(uint32_t addr, uint8_t value)
{
    host::store(addr, value, 1);
}

void spin_hint()
{
    host::charge_cycles(host::kRegisterAccessCycles);
    host::after_access();
}

uint32_t handler_address(void (*fn)())
{
    using namespace host;
    for (size_t i = 0; i < kMaxHandlers; ++i) {
        if (g_handlers[i] == fn || g_handlers[i] == nullptr) {
            g_handlers[i] = fn;
            return static_cast<uint32_t>((i + 1) * kTokenStep);
        }
    }
    std::fprintf(stderr, "wayfarix: more than %zu interrupt handlers\n", kMaxHandlers);
    std::abort();
}
