// UART0 (the GPS receiver) and UART1 (the radio module): divisor latch,
// 16-byte receive and transmit FIFOs, line status, interrupt identification,
// and the shift register that puts one byte at a time on the line at the
// rate the divisor gives. Which device is on which UART is the dispatcher's
// wiring (chip.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip.h"
#include "sim/chip_bus.h"

namespace sim::periph {

// A UART FIFO: 16 bytes; the callers never push onto a full one.
struct Fifo {
    static constexpr unsigned kBytes = 16;
    std::array<uint8_t, kBytes> bytes{};
    unsigned first = 0, count = 0;
    bool empty() const { return count == 0; }
    unsigned size() const { return count; }
    uint8_t front() const { return bytes[first]; }
    void pop_front()
    {
        first = (first + 1) % kBytes;
        --count;
    }
    void push_back(uint8_t b)
    {
        bytes[(first + count) % kBytes] = b;
        ++count;
    }
    void clear() { first = count = 0; }
};

struct Uart {
    static constexpr uint32_t kUart0Base = 0xE000C000;
    static constexpr uint32_t kUart1Base = 0xE0010000;
    // Register offsets from the UART's base.
    static constexpr uint32_t kRBR = 0x00;  // read, DLAB = 0
    static constexpr uint32_t kTHR = 0x00;  // write, DLAB = 0
    static constexpr uint32_t kDLL = 0x00;  // DLAB = 1
    static constexpr uint32_t kIER = 0x04;  // DLAB = 0
    static constexpr uint32_t kDLM = 0x04;  // DLAB = 1
    static constexpr uint32_t kIIR = 0x08;  // read
    static constexpr uint32_t kFCR = 0x08;  // write
    static constexpr uint32_t kLCR = 0x0C;
    static constexpr uint32_t kLSR = 0x14;
    static constexpr uint32_t kSCR = 0x1C;

    // Interrupt identification (IIR bits 3..0), highest priority first.
    static constexpr uint32_t kIirLineStatus = 0x06;
    static constexpr uint32_t kIirReceiveData = 0x04;
    static constexpr uint32_t kIirThrEmpty = 0x02;
    static constexpr uint32_t kIirNone = 0x01;

    static constexpr uint32_t kLcrDlab = 0x80;  // divisor latch access

    // The chip's UARTs have no mode without FIFOs worth modelling: FCR bit 0
    // only changes how IIR reads, the FIFOs hold 16 bytes either way.
    static constexpr unsigned kFifoBytes = Fifo::kBytes;

    explicit Uart(unsigned n) : number(n) {}

    unsigned number;  // 0 or 1, for fault messages
    uint8_t dll = 1, dlm = 0, ier = 0, lcr = 0, scr = 0;
    bool fifo = false;
    unsigned trigger = 1;
    Fifo rx;
    bool oe = false, fe = false;
    Fifo hold;  // THR, or the transmit FIFO
    bool shifting = false;
    uint8_t shift_byte = 0;
    Time shift_end = 0;
    uint32_t shift_baud = 0;
    bool thre_int = false;
    Chip::UartStats stats;

    // Every register back to its reset value; the counts stay. The bytes in
    // the transmit FIFO and the shift register are dropped, never sent.
    void reset();

    uint32_t divisor() const { return (uint32_t{dlm} << 8) | dll; }
    bool dlab() const { return (lcr & kLcrDlab) != 0; }
    // The baud rate the divisor gives at `pclk` (0: divisor 0).
    uint32_t baud(uint32_t pclk) const;
    // One byte on the line (start bit, 8 data bits, stop bit).
    Time byte_time(uint32_t pclk) const;

    // A byte arriving at `sender_baud`: taken into the receive FIFO when the
    // UART is clocked, its rate matches and the FIFO has room.
    void receive(uint8_t b, uint32_t sender_baud, bool clocked, uint32_t pclk, Bus& bus);
    // Starts the next byte from the transmit FIFO when the line is free.
    void start_shift(uint32_t pclk, Bus& bus);
    // The byte in the shift register is on the line (shift_byte, shift_end,
    // shift_baud say which, when and how fast).
    void end_shift(Bus& bus);
    Time next_event() const { return shifting ? shift_end : kNever; }

    uint32_t iir_id() const;
    uint32_t lsr() const;
    bool interrupt() const { return iir_id() != kIirNone; }

    // A read of LSR or RBR that changes nothing; false when it would.
    bool quiet_read(uint32_t off, uint32_t* v) const;
    bool read(uint32_t off, uint32_t* v, Bus& bus);
    bool write(uint32_t off, uint32_t v, uint32_t pclk, Bus& bus);
};

}  // namespace sim::periph
