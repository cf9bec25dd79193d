#include "emu/emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "board/lpc2138/regs.h"
#include "board/lpc2138/timing.h"
#include "sim/stop_signal.h"

namespace emu {
namespace {

constexpr uint32_t kPeriphBase = 0xE0000000;
constexpr uint32_t kPeriphSize = 0x00200000;  // the VPB peripherals, 0xE0000000-0xE01FFFFF
constexpr uint32_t kVicPage = 0xFFFFF000;
constexpr uint32_t kVicPageSize = 0x1000;
constexpr uint32_t kIrqVector = 0x18;
constexpr uint32_t kCpsrI = 0x80;
constexpr uint32_t kCpsrT = 0x20;
constexpr uint32_t kModeMask = 0x1F;
constexpr uint32_t kModeIrq = 0x12;
constexpr uint32_t kResetCpsr = 0xD3;
// The stack area's words before every start, so that the deepest word a
// stack ever held shows afterwards (the chip's RAM holds whatever it held;
// this is one such content).
constexpr uint32_t kStackPaint = 0x5AA5C33Cu;  // Supervisor mode, IRQ and FIQ masked, ARM state
// Reads in a row that see nothing change in the chip before time runs to
// its next event: the firmware is polling and cannot see anything new
// before then (the simulator's rule, so both engines skip alike).
constexpr unsigned kIdleReadsBeforeSkip = 16;
// With a console typed at by a person, time never jumps further than this at once.
constexpr sim::Time kInteractiveSkip = 10 * sim::kPicosPerMilli;

// init registers this as the user pointer of the callbacks, so the object must not move while the
// engine is open.
Emulator* self(void* user)
{
    return static_cast<Emulator*>(user);
}

void block_hook(uc_engine*, uint64_t address, uint32_t size, void* user)
{
    self(user)->on_block(address, size);
}
void busy_wait_hook(uc_engine*, uint64_t, uint32_t, void* user)
{
    self(user)->on_busy_wait();
}
void sbrk_hook(uc_engine*, uint64_t, uint32_t, void* user)
{
    self(user)->on_sbrk();
}
// Unicorn passes the offset within the mapped range; adding the base gives the absolute address
// the chip model works with, so offset 0xC014 becomes 0xE000C014.
uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    return self(user)->on_mmio_read(kPeriphBase + static_cast<uint32_t>(offset), size);
}
void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    self(user)->on_mmio_write(kPeriphBase + static_cast<uint32_t>(offset), size, value);
}
uint64_t vic_read(uc_engine*, uint64_t offset, unsigned size, void* user)
{
    return self(user)->on_mmio_read(kVicPage + static_cast<uint32_t>(offset), size);
}
void vic_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
{
    self(user)->on_mmio_write(kVicPage + static_cast<uint32_t>(offset), size, value);
}
void intr_hook(uc_engine*, uint32_t intno, void* user)
{
    self(user)->on_interrupt(intno);
}
// Returning false tells Unicorn that the access was not repaired, which ends the emulation with an
// error. By then on_invalid has stored the message that run_until reports.
bool invalid_hook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user)
{
    self(user)->on_invalid(static_cast<int>(type), address, size);
    return false;
}

uint32_t reg(uc_engine* uc, int r)
{
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
}
void set_reg(uc_engine* uc, int r, uint32_t v)
{
    uc_reg_write(uc, r, &v);
}

std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08" PRIX32, v);
    return b;
}

}  // namespace

Emulator::Emulator(const ElfImage& elf, sim::Chip& chip, sim::RadioModule& radio)
    : elf_(elf), chip_(chip), radio_(radio), flash_(lpc::FLASH_SIZE, 0)
{
}

// The body runs before the members are destroyed, so the engine is closed while the flash_ storage
// it maps still exists.
Emulator::~Emulator()
{
    if (uc_)
        uc_close(uc_);
}

// Puts the word together byte by byte in little-endian order, whatever the host's own order is.
// value is left alone when the address cannot be read.
bool Emulator::read_word(uint32_t addr, uint32_t* value) const
{
    uint8_t b[4] = {};
    if (uc_mem_read(uc_, addr, b, sizeof b) != UC_ERR_OK)
        return false;
    *value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 24;
    return true;
}

sim::Time Emulator::now() const
{
    return base_time_ + chip_.cycles_to_time(cycles_since_base_);
}

bool Emulator::init(std::string* error)
{
    for (const Segment& s : elf_.segments) {
        if (s.bytes.empty())
            continue;
        if (s.paddr + s.bytes.size() > lpc::FLASH_SIZE) {
            *error = "segment at " + hex32(s.paddr) + " does not fit in flash";
            return false;
        }
        std::memcpy(flash_.data() + s.paddr, s.bytes.data(), s.bytes.size());
    }
    for (const Segment& s : elf_.segments) {
        bool in_flash = s.vaddr + s.memsz <= lpc::FLASH_SIZE;
        bool in_ram = s.vaddr >= lpc::RAM_BASE && s.vaddr + s.memsz <= lpc::RAM_BASE + lpc::RAM_SIZE;
        if (!in_flash && !in_ram) {
            *error = "segment at " + hex32(s.vaddr) + " lies outside flash and RAM";
            return false;
        }
    }

    uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_);
    if (e == UC_ERR_OK)
        e = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T);
    if (e == UC_ERR_OK)
        e = uc_mem_map_ptr(uc_, lpc::FLASH_BASE, lpc::FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    if (e == UC_ERR_OK)
        e = uc_mem_map(uc_, lpc::RAM_BASE, lpc::RAM_SIZE, UC_PROT_ALL);
    if (e == UC_ERR_OK)
        e = uc_mmio_map(uc_, kPeriphBase, kPeriphSize, mmio_read, this, mmio_write, this);
    if (e == UC_ERR_OK)
        e = uc_mmio_map(uc_, kVicPage, kVicPageSize, vic_read, this, vic_write, this);
    uc_hook h;
    if (e == UC_ERR_OK)
        e = uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_hook), this, 1, 0);
    if (e == UC_ERR_OK)
        e = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr_hook), this, 1, 0);
    if (e == UC_ERR_OK)
        e = uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(invalid_hook), this,
                        1, 0);
    if (e == UC_ERR_OK && elf_.find("busy_wait", &busy_wait_))
        e = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(busy_wait_hook), this, busy_wait_, busy_wait_);
    // The heap break lives in heap_top (board/lpc2138/syscalls_target.cpp);
    // it only moves inside _sbrk, so looking at it whenever _sbrk is entered
    // (and when a run ends or the chip resets) sees every value it ever had.
    if (e == UC_ERR_OK && elf_.find("_sbrk", &sbrk_) && elf_.find("heap_top", &heap_break_) &&
        elf_.find("__heap_start", &heap_start_)) {
        fig_.heap_peak = 0;
        e = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(sbrk_hook), this, sbrk_, sbrk_);
    }
    if (e != UC_ERR_OK) {
        *error = std::string("unicorn: ") + uc_strerror(e);
        return false;
    }
    uint32_t size = 0;
    elf_.find("main", &main_);
    if (elf_.find("UART0ISR", &isr_, &size))
        isr_end_ = isr_ + size;
    elf_.find("fat16_write_file", &write_file_);
    uint32_t stack_start = 0, stack_top = 0, irq_offset = 0, irq_size = 0, sys_offset = 0;
    if (elf_.find("__stack_start", &stack_start) && elf_.find("__stack_top", &stack_top) &&
        elf_.find("__irq_stack_offset", &irq_offset) && elf_.find("__irq_stack_size", &irq_size) &&
        elf_.find("__sys_stack_offset", &sys_offset) && stack_start + sys_offset < stack_top) {
        sys_stack_bottom_ = stack_start;
        sys_stack_top_ = stack_top - sys_offset;
        irq_stack_top_ = stack_top - irq_offset;
        irq_stack_bottom_ = irq_stack_top_ - irq_size;
        fig_.system_stack_peak = fig_.irq_stack_peak = 0;
        fig_.system_stack_size = sys_stack_top_ - sys_stack_bottom_;
        fig_.irq_stack_size = irq_size;
    }
    elf_.find("sd_raw_sync", &sync_);
    load_ram_image();
    reset_cpu();
    set_base(chip_.now());
    refresh_event();
    return true;
}

// RAM as the image gives it (the reset path copies .data and clears .bss
// itself; everything else starts as zero here).
void Emulator::load_ram_image()
{
    std::vector<uint8_t> zero(lpc::RAM_SIZE, 0);
    uc_mem_write(uc_, lpc::RAM_BASE, zero.data(), zero.size());
    for (const Segment& s : elf_.segments) {
        if (s.vaddr >= lpc::RAM_BASE && !s.bytes.empty())
            uc_mem_write(uc_, s.vaddr, s.bytes.data(), s.bytes.size());
    }
    paint_stacks();
}

void Emulator::paint_stacks()
{
    if (sys_stack_top_ == 0)
        return;
    const uint32_t begin = std::min(sys_stack_bottom_, irq_stack_bottom_);
    const uint32_t end = std::max(sys_stack_top_, irq_stack_top_);
    std::vector<uint8_t> paint(end - begin);
    for (size_t i = 0; i < paint.size(); ++i)
        paint[i] = static_cast<uint8_t>(kStackPaint >> (8 * (i % 4)));
    uc_mem_write(uc_, begin, paint.data(), paint.size());
}

// A stack's depth: from its top down to the lowest word that no longer
// holds the paint.
void Emulator::note_stack_peaks()
{
    if (sys_stack_top_ == 0)
        return;
    auto depth = [this](uint32_t bottom, uint32_t top) {
        uint32_t a = bottom;
        uint32_t w = 0;
        while (a < top && read_word(a, &w) && w == kStackPaint)
            a += 4;
        return int64_t{top} - int64_t{a};
    };
    fig_.system_stack_peak = std::max(fig_.system_stack_peak, depth(sys_stack_bottom_, sys_stack_top_));
    fig_.irq_stack_peak = std::max(fig_.irq_stack_peak, depth(irq_stack_bottom_, irq_stack_top_));
}

void Emulator::reset_cpu()
{
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
        set_reg(uc_, r, 0);
    set_reg(uc_, UC_ARM_REG_CPSR, kResetCpsr);
    set_reg(uc_, UC_ARM_REG_SP, 0);
    set_reg(uc_, UC_ARM_REG_LR, 0);
    resume_pc_ = 0;
    in_irq_ = false;
    in_half_ = false;
    irq_enabled_ = 0;
    irq_select_ = 0;
}

// Base time, cycle count and clock rate belong together: deadline_cycles_ is relative to this base
// and this rate, so it is worked out anew whenever they change.
void Emulator::set_base(sim::Time t)
{
    base_time_ = t;
    cycles_since_base_ = 0;
    cclk_ = chip_.cclk_hz();
    update_deadline();
}

void Emulator::rebase_clock()
{
    set_base(now());
}

// The cycle count (since base_time_) at which the block hook has to look at
// the chip again: its next event or the end of the run.
void Emulator::update_deadline()
{
    sim::Time t = next_event_ < until_ ? next_event_ : until_;
    // With nothing to wait for, the largest count keeps the block hook from consulting the chip.
    if (t == sim::kNever || cclk_ == 0) {
        deadline_cycles_ = UINT64_MAX;
    } else if (t <= base_time_) {
        deadline_cycles_ = 0;
    } else {
        // Picoseconds times hertz outgrows 64 bits quickly: one second at 60 MHz is 10^12 * 6*10^7
        // = 6*10^19, while 64 bits end near 1.8*10^19.
        unsigned __int128 c = static_cast<unsigned __int128>(t - base_time_) * cclk_;
        // Rounded up, so that the event's time has been reached when the deadline is. At 60 MHz a
        // distance of 20000 ps is 1.2 cycles and gives 2.
        c = (c + sim::kPicosPerSecond - 1) / sim::kPicosPerSecond;
        deadline_cycles_ = c > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(c);
    }
}

// Copies what the block hook tests into plain members, so that it need not ask the chip at each
// block. After a change to the chip this must run, or the hook works with an old deadline and
// interrupt state.
void Emulator::refresh_event()
{
    next_event_ = chip_.next_event_time();
    irq_pending_ = chip_.irq_pending();
    update_deadline();
}

// Brings the chip up to the time the executed code has reached. Register accesses call it first,
// so a device sees the access at its proper time.
void Emulator::sync_chip()
{
    sim::Time t = now();
    if (t > chip_.now())
        chip_.advance_to(t);
    if (chip_.now() > t)
        set_base(chip_.now());  // the chip never goes back: follow it
    refresh_event();
}

// uc_emu_stop only makes the engine return; run_until reads the reason and the resume address
// afterwards. on_block passes the block it has not yet counted, so that block is counted once when
// it is started again.
void Emulator::request_stop(Stop why, uint32_t resume)
{
    stop_ = why;
    resume_pc_ = resume;
    uc_emu_stop(uc_);
}

std::string Emulator::where(uint32_t pc) const
{
    std::string f = elf_.function_at(pc);
    return "PC " + hex32(pc) + (f.empty() ? "" : " (" + f + ")");
}

void Emulator::on_block(uint64_t address, uint32_t size)
{
    const uint32_t pc = static_cast<uint32_t>(address);
    if (stop_ != Stop::none)
        return;  // a stop is on its way
    if (sim::stop_requested())
        return request_stop(Stop::until, pc);
    if (pending_fault_)
        return request_stop(Stop::fault, pc);
    if (cycles_since_base_ >= deadline_cycles_) {
        sync_chip();
        if (chip_.reset_due())
            return request_stop(Stop::reset, pc);
        if (now() >= until_)
            return request_stop(Stop::until, pc);
    }
    if (irq_pending_ && !in_irq_ && (reg(uc_, UC_ARM_REG_CPSR) & kCpsrI) == 0)
        return request_stop(Stop::irq, pc);

    // Measurements.
    if (in_irq_ && pc == irq_return_ && (reg(uc_, UC_ARM_REG_CPSR) & kModeMask) != kModeIrq) {
        in_irq_ = false;
        fig_.isr_instructions += fig_.instructions - irq_start_instr_;
    }
    if (!seen_main_ && pc == main_) {
        seen_main_ = true;
        fig_.instructions_to_main = fig_.instructions;
    }
    if (!in_irq_) {
        if (pc == write_file_ && !in_half_) {
            std::string caller = elf_.function_at(reg(uc_, UC_ARM_REG_LR));
            if (caller.find("mode_0") != std::string::npos || caller.find("write_half") != std::string::npos) {
                in_half_ = true;
                half_return_ = 0;
                half_start_instr_ = fig_.instructions;
                half_isr_start_ = fig_.isr_instructions;
            }
        } else if (in_half_ && pc == sync_ && half_return_ == 0) {
            half_return_ = reg(uc_, UC_ARM_REG_LR) & ~1u;  // the return address, without the Thumb bit
        } else if (in_half_ && half_return_ != 0 && pc == half_return_) {
            in_half_ = false;
            ++fig_.half_writes;
            fig_.half_write_instructions +=
                (fig_.instructions - half_start_instr_) - (fig_.isr_instructions - half_isr_start_);
        }
    }

    block_pc_ = pc;
    // A Thumb block's instructions are 2 bytes each (BL is a pair of two,
    // as the core executes it), an ARM block's 4.
    const uint64_t n = size / ((reg(uc_, UC_ARM_REG_CPSR) & kCpsrT) ? 2 : 4);
    fig_.instructions += n;
    cycles_since_base_ += n * kCyclesPerInstruction;
}

// busy_wait(count) is charged as the simulator charges it and returns at
// once. While an interrupt can be taken, it runs only up to the next device
// event and then stops there with the rest of the count in r0, so that the
// interrupt comes in time; the call then starts over with what is left.
void Emulator::on_busy_wait()
{
    // The block hook may just have asked for a stop at this same address. Charging the wait now
    // would count it twice, since the call is started again later.
    if (stop_ != Stop::none)
        return;
    uint32_t count = reg(uc_, UC_ARM_REG_R0);
    if (count == 0)
        return;
    const sim::Time per_iteration = chip_.cycles_to_time(kBusyWaitCyclesPerIteration);
    uint64_t iterations = count;
    // Sources selected as FIQ do not count, as just the IRQ path is emulated here.
    bool irq_possible = (irq_enabled_ & ~irq_select_) != 0 && (reg(uc_, UC_ARM_REG_CPSR) & kCpsrI) == 0;
    if (irq_possible && per_iteration > 0) {
        sim::Time t = now();
        sim::Time limit = next_event_ < until_ ? next_event_ : until_;
        if (limit <= t) {
            // At least one iteration is charged, so that a call which starts over always moves on.
            iterations = 1;
        } else {
            // Rounded up so that the wait reaches the event: with 250000 ps to go and 100000 ps
            // per iteration it runs 3 iterations.
            uint64_t k = (limit - t + per_iteration - 1) / per_iteration;
            if (k < iterations)
                iterations = k;
        }
    } else {
        // With no interrupt to take, device events need not cut the wait short; the chip catches
        // up at the next sync. Only the end of the run limits it.
        sim::Time limit = until_;
        sim::Time t = now();
        if (per_iteration > 0 && limit > t) {
            uint64_t k = (limit - t + per_iteration - 1) / per_iteration;
            if (k < iterations)
                iterations = k;
        }
    }
    // A wait that is cut short counts as another call each time it starts over, while the
    // iterations add up to the number actually charged.
    ++fig_.busy_wait_calls;
    fig_.busy_wait_iterations += iterations;
    cycles_since_base_ += iterations * kBusyWaitCyclesPerIteration;
    if (iterations < count) {
        set_reg(uc_, UC_ARM_REG_R0, static_cast<uint32_t>(count - iterations));
        sync_chip();
        request_stop(Stop::busy_wait_event, busy_wait_);
        return;
    }
    // Moving the program counter to the link register returns from the function without running
    // its loop.
    set_reg(uc_, UC_ARM_REG_PC, reg(uc_, UC_ARM_REG_LR));
}

void Emulator::on_sbrk()
{
    note_heap_break();
}

void Emulator::note_heap_break()
{
    uint32_t brk = 0;
    // A break at or below the heap start, such as the zero of cleared RAM, is not a heap size. The
    // initial heap_top gives 4, the header offset it starts with.
    if (fig_.heap_peak < 0 || !read_word(heap_break_, &brk) || brk <= heap_start_)
        return;
    fig_.heap_peak = std::max<int64_t>(fig_.heap_peak, int64_t{brk} - int64_t{heap_start_});
}

uint64_t Emulator::on_mmio_read(uint32_t addr, unsigned size)
{
    sync_chip();
    uint32_t v = chip_.read(addr, size);
    // Waiting for a key typed by a person: keep virtual time near real time.
    if (addr == lpc::U1LSR && (v & lpc::LSR_RDR) == 0 && radio_.interactive())
        radio_.pace(chip_.now());
    if (chip_.faulted() && !pending_fault_) {
        pending_fault_ = true;
        fault_ = "read of " + hex32(addr) + " at " + where(block_pc_) + ": " + chip_.fault();
        stop_now(Stop::fault);
    }
    refresh_event();
    note_read();
    return v;
}

// Each read that finds the chip's activity count unchanged adds one; any change starts over. The
// sixteenth such read in a row moves time to the next event or the end of the run, whichever is
// earlier.
void Emulator::note_read()
{
    uint64_t a = chip_.activity();
    if (a != last_activity_) {
        last_activity_ = a;
        idle_reads_ = 0;
        return;
    }
    if (++idle_reads_ < kIdleReadsBeforeSkip)
        return;
    idle_reads_ = 0;
    sim::Time t = next_event_ < until_ ? next_event_ : until_;
    if (radio_.interactive() && t > now() + kInteractiveSkip)
        t = now() + kInteractiveSkip;
    if (t != sim::kNever && t > now()) {
        ++fig_.idle_jumps;
        fig_.idle_jumped += t - now();
        // The jump moves the base without charging cycles; the sync then lets the chip live
        // through the skipped time.
        set_base(t);
        sync_chip();
    }
    // The jump itself may have changed the count. Taking it again keeps that from passing for news
    // at the next read.
    last_activity_ = chip_.activity();
}

void Emulator::on_mmio_write(uint32_t addr, unsigned size, uint64_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    sync_chip();
    if (reglog_) {
        std::fprintf(reglog_, "%.9f %s %s %s %u\n", sim::to_seconds(now()), hex32(block_pc_).c_str(),
                     hex32(addr).c_str(), hex32(v).c_str(), size);
    }
    chip_.write(addr, v, size);
    if (chip_.faulted() && !pending_fault_) {
        pending_fault_ = true;
        fault_ = "write of " + hex32(v) + " to " + hex32(addr) + " at " + where(block_pc_) + ": " + chip_.fault();
    }
    if (addr == lpc::VICIntEnable)
        irq_enabled_ |= v;
    if (addr == lpc::VICIntEnClr)
        irq_enabled_ &= ~v;
    if (addr == lpc::VICIntSelect)
        irq_select_ = v;
    if (chip_.cclk_hz() != cclk_)
        rebase_clock();
    refresh_event();
    // A store that stops the core or resets the chip takes effect before
    // the next instruction, not at the end of the translated block: the
    // core sleeps here, inside the store, and goes on with the rest of the
    // block once it wakes (an interrupt that woke it is taken at the next
    // block, as every interrupt is).
    bool woke = true;
    if (addr == lpc::PCON && chip_.powered_down())
        woke = handle_power_down(until_);
    else if (addr == lpc::PCON && chip_.idle())
        woke = handle_idle(until_);
    if (pending_fault_)
        stop_now(Stop::fault);
    else if (chip_.reset_due())
        stop_now(Stop::reset);
    else if (!woke)
        stop_now(Stop::until);
}

// Ends the emulation right after the current memory access (Unicorn does
// not go on with the block), for a stop that does not resume where it
// happened: the end of the run, a reset or a fault.
void Emulator::stop_now(Stop why)
{
    stop_ = why;
    uc_emu_stop(uc_);
}

// Exceptions raised by the executed code end up here and count as faults. Device interrupts do not
// take this way; enter_irq delivers them.
void Emulator::on_interrupt(uint32_t intno)
{
    if (pending_fault_)
        return;
    pending_fault_ = true;
    fault_ = intno == 2 ? "software interrupt (SWI) at " + where(block_pc_)
                        : "processor exception " + std::to_string(intno) + " at " + where(block_pc_);
    uc_emu_stop(uc_);
    stop_ = Stop::fault;
}

void Emulator::on_invalid(int type, uint64_t address, int size)
{
    if (pending_fault_)
        return;
    pending_fault_ = true;
    const char* what = "access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read of unmapped";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write to unmapped";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "fetch from unmapped";
            break;
        case UC_MEM_WRITE_PROT:
            what = "write to read-only";
            break;
        case UC_MEM_FETCH_PROT:
            what = "fetch from non-executable";
            break;
        default:
            break;
    }
    fault_ = std::string(what) + " address " + hex32(static_cast<uint32_t>(address)) + " (" + std::to_string(size) +
             " bytes) at " + where(block_pc_);
}

void Emulator::enter_irq(uint32_t resume)
{
    uint32_t cpsr = reg(uc_, UC_ARM_REG_CPSR);
    // Does what the core does on an IRQ. The mode has to change first, because SPSR and LR are
    // banked and the next writes must reach the IRQ mode's copies. Clearing six bits drops the
    // mode and the Thumb bit: 0x5F becomes 0xD2.
    set_reg(uc_, UC_ARM_REG_CPSR, (cpsr & ~0x3Fu) | kCpsrI | kModeIrq);
    set_reg(uc_, UC_ARM_REG_SPSR, cpsr);
    // An IRQ handler conventionally returns to LR minus 4, so an interruption at 0x200 stores
    // 0x204.
    set_reg(uc_, UC_ARM_REG_LR, resume + 4);
    ++fig_.irq_entries;
    in_irq_ = true;
    irq_return_ = resume;
    irq_start_instr_ = fig_.instructions;
    resume_pc_ = kIrqVector;
}

// The chip sleeps until a wake-up source that INTWAKE allows; the code then
// goes on after the store to PCON with the PLL disconnected.
bool Emulator::handle_power_down(sim::Time until)
{
    ++fig_.power_downs;
    sync_chip();
    bool woke = chip_.sleep(until);
    set_base(chip_.now());
    refresh_event();
    return woke;
}

// Idle mode: the core stands still until an interrupt source the VIC has
// enabled is raised; an IRQ is then taken as usual by the block hook.
bool Emulator::handle_idle(sim::Time until)
{
    ++fig_.idles;
    sync_chip();
    bool woke = false;
    for (;;) {
        // With a person at the console, virtual time keeps pace with theirs.
        sim::Time limit = until;
        if (radio_.interactive() && chip_.now() + kInteractiveSkip < limit)
            limit = chip_.now() + kInteractiveSkip;
        woke = chip_.idle_wait(limit);
        if (woke || chip_.now() >= until || !radio_.interactive() || sim::stop_requested())
            break;
        radio_.pace(chip_.now());
        chip_.devices_changed();
    }
    set_base(chip_.now());
    refresh_event();
    return woke;
}

// Ends a run under way at the next block: the hooks compare with until_, not with the argument
// run_until was given.
void Emulator::end_now()
{
    until_ = now();
    update_deadline();
}

Emulator::End Emulator::run(sim::Time until, std::string* fault)
{
    End end = run_until(until, fault);
    note_heap_break();
    note_stack_peaks();
    return end;
}

Emulator::End Emulator::run_until(sim::Time until, std::string* fault)
{
    until_ = until;
    update_deadline();
    for (;;) {
        stop_ = Stop::none;
        if (sim::stop_requested())
            return End::until_reached;
        if (chip_.powered_down()) {
            if (!handle_power_down(until))
                return End::until_reached;
        }
        if (chip_.idle()) {
            if (!handle_idle(until))
                return End::until_reached;
        }
        if (now() >= until)
            return End::until_reached;
        uint32_t begin = resume_pc_ | ((reg(uc_, UC_ARM_REG_CPSR) & kCpsrT) ? 1u : 0u);
        uc_err e = uc_emu_start(uc_, begin, 0xFFFFFFFFu, 0, 0);
        if (pending_fault_) {
            *fault = fault_;
            return End::fault;
        }
        if (e != UC_ERR_OK) {
            uint32_t pc = reg(uc_, UC_ARM_REG_PC);
            *fault = std::string(e == UC_ERR_INSN_INVALID ? "undefined instruction" : uc_strerror(e)) + " near " +
                     where(e == UC_ERR_INSN_INVALID ? pc : block_pc_);
            return End::fault;
        }
        switch (stop_) {
            case Stop::none:
                *fault = "the processor stopped without a reason at " + where(block_pc_);
                return End::fault;
            case Stop::until:
                return End::until_reached;
            case Stop::irq:
                enter_irq(resume_pc_);
                break;
            case Stop::reset:
                note_heap_break();
                note_stack_peaks();
                ++fig_.resets;
                if (reglog_)
                    std::fprintf(reglog_, "%.9f RESET 0x00000000\n", sim::to_seconds(now()));
                chip_.reset();
                load_ram_image();
                reset_cpu();
                rebase_clock();
                refresh_event();
                break;
            case Stop::fault:
                *fault = fault_;
                return End::fault;
            case Stop::busy_wait_event:
                break;
        }
    }
}

}  // namespace emu
