// The real firmware image on an emulated ARM7TDMI-S core (Unicorn), with
// the simulated LPC2138 peripherals (sim::Chip) behind its register pages.
//
// Virtual time comes from the instructions executed: every instruction, ARM
// (4 bytes) or Thumb (2 bytes) by the processor's state, is charged
// kCyclesPerInstruction processor clocks at the chip's current clock.
// busy_wait is not executed but charged as the simulator charges it; a
// power-down and a poll of a state that cannot change jump time to the next
// event. The chip model does the rest: UART bytes, the card, the clock,
// the watchdog.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emu/elf.h"
#include "sim/chip.h"
#include "sim/devices.h"
#include "sim/time.h"

struct uc_struct;

namespace emu {

// Average processor clocks per instruction. ARM7TDMI with the memory
// accelerator fully enabled: data processing 1, loads 3, stores 2, taken
// branches 3; the logger's code mixes them to about 2.
constexpr uint64_t kCyclesPerInstruction = 2;

struct Figures {
    uint64_t instructions = 0;  // everything executed (busy_wait loops not included)
    uint64_t busy_wait_calls = 0;
    uint64_t busy_wait_iterations = 0;  // charged, not executed
    uint64_t instructions_to_main = 0;  // reset vector to the first instruction of main (first boot)
    uint64_t irq_entries = 0;
    uint64_t isr_instructions = 0;         // from the IRQ vector to the return, all entries
    uint64_t half_writes = 0;              // fat16_write_file + sd_raw_sync pairs measured
    uint64_t half_write_instructions = 0;  // their instructions, interrupts excluded
    uint64_t power_downs = 0;
    uint64_t idles = 0;  // idle-mode stops of the core
    uint64_t resets = 0;
    uint64_t idle_jumps = 0;
    sim::Time idle_jumped = 0;  // virtual time skipped while polling
    // Highest heap break the C library's _sbrk reached, in bytes above the
    // heap start (the top of the stack area); -1 when the image has no such
    // break to watch.
    int64_t heap_peak = -1;
    // Deepest the System and IRQ stacks went (bytes below their tops) and
    // their sizes, from the stack area painted before every start; -1 when
    // the image does not say where the stacks are.
    int64_t system_stack_peak = -1, system_stack_size = -1;
    int64_t irq_stack_peak = -1, irq_stack_size = -1;
};

class Emulator {
public:
    Emulator(const ElfImage& elf, sim::Chip& chip, sim::RadioModule& radio);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // false with a message when the image does not fit the chip or the CPU
    // cannot be set up.
    bool init(std::string* error);
    // Every peripheral register write, with PC and virtual time, to `f`.
    void set_reglog(FILE* f) { reglog_ = f; }

    enum class End { until_reached, fault };
    // Runs from reset (or from where the last run stopped) until virtual time
    // reaches `until`. On a fault *fault names it.
    End run(sim::Time until, std::string* fault);
    // Ends the run at the current virtual time (the board lost its supply).
    void end_now();

    const Figures& figures() const { return fig_; }
    // A 32-bit word of the emulated memory; false when it is not mapped.
    bool read_word(uint32_t addr, uint32_t* value) const;
    sim::Time now() const;

    // Callbacks from the Unicorn hooks (public for the C trampolines).
    void on_block(uint64_t address, uint32_t size);
    void on_busy_wait();
    void on_sbrk();
    uint64_t on_mmio_read(uint32_t addr, unsigned size);
    void on_mmio_write(uint32_t addr, unsigned size, uint64_t value);
    void on_interrupt(uint32_t intno);
    void on_invalid(int type, uint64_t address, int size);

private:
    enum class Stop : uint8_t { none, irq, reset, fault, until, busy_wait_event };

    void reset_cpu();
    void load_ram_image();
    void set_base(sim::Time t);
    void rebase_clock();
    void update_deadline();
    void refresh_event();
    void sync_chip();  // chip time up to our virtual time
    void note_read();
    void request_stop(Stop why, uint32_t resume);
    void stop_now(Stop why);
    void enter_irq(uint32_t resume);
    bool handle_power_down(sim::Time until);
    bool handle_idle(sim::Time until);
    End run_until(sim::Time until, std::string* fault);
    void note_heap_break();
    void paint_stacks();
    void note_stack_peaks();
    std::string where(uint32_t pc) const;

    const ElfImage& elf_;
    sim::Chip& chip_;
    sim::RadioModule& radio_;
    uc_struct* uc_ = nullptr;
    std::vector<uint8_t> flash_;
    FILE* reglog_ = nullptr;

    // Time: base_time_ plus cycles run since then at the current clock.
    sim::Time base_time_ = 0;
    uint64_t cycles_since_base_ = 0;
    uint32_t cclk_ = 0;
    sim::Time next_event_ = 0;
    uint64_t deadline_cycles_ = 0;
    bool irq_pending_ = false;
    sim::Time until_ = 0;

    // A fault seen by a callback, acted on at once or in the block hook.
    bool pending_fault_ = false;
    std::string fault_;
    Stop stop_ = Stop::none;
    uint32_t resume_pc_ = 0;
    uint32_t block_pc_ = 0;  // the block being run, the "PC" of register accesses

    // Idle-poll detection: register reads in a row with nothing changed.
    uint64_t last_activity_ = 0;
    unsigned idle_reads_ = 0;

    // Interrupt sources enabled at the VIC and classed as FIQ, as written.
    uint32_t irq_enabled_ = 0;
    uint32_t irq_select_ = 0;

    // Symbols the emulator acts on or measures.
    uint32_t busy_wait_ = 0;
    uint32_t main_ = 0;
    uint32_t isr_ = 0, isr_end_ = 0;
    uint32_t write_file_ = 0, sync_ = 0;
    uint32_t sbrk_ = 0, heap_break_ = 0, heap_start_ = 0;  // _sbrk, its break variable, __heap_start
    uint32_t sys_stack_bottom_ = 0, sys_stack_top_ = 0;    // [bottom, top) of each stack; 0: unknown
    uint32_t irq_stack_bottom_ = 0, irq_stack_top_ = 0;
    bool seen_main_ = false;
    bool in_irq_ = false;
    uint32_t irq_return_ = 0;
    uint64_t irq_start_instr_ = 0;
    bool in_half_ = false;
    uint32_t half_return_ = 0;
    uint64_t half_start_instr_ = 0;
    uint64_t half_isr_start_ = 0;

    Figures fig_;
};

}  // namespace emu
