// UART0 and UART1: FIFOs, divisor, line status and the transmit shifter.
#include "sim/chip_uart.h"

#include <cmath>

namespace sim::periph {
namespace {

// A byte is taken when the UART's rate is within this share of the sender's.
constexpr double kBaudTolerance = 0.03;

constexpr uint32_t kLsrRdr = 0x01, kLsrOe = 0x02, kLsrFe = 0x08, kLsrThre = 0x20, kLsrTemt = 0x40, kLsrRxfe = 0x80;
constexpr uint32_t kIerRbr = 0x01, kIerThre = 0x02, kIerLineStatus = 0x04;
constexpr uint32_t kIirFifosOn = 0xC0;
constexpr uint32_t kFcrFifoEnable = 0x01, kFcrRxReset = 0x02, kFcrTxReset = 0x04;

}  // namespace

// The member initialisers are the reset values, so a register added to Uart with an initialiser is
// reset here without more code. Only `number` and `stats` are carried over by hand.
void Uart::reset()
{
    Uart fresh(number);
    fresh.stats = stats;
    *this = fresh;
}

uint32_t Uart::baud(uint32_t pclk) const
{
    // The divisor is at most 65535, so 16 * d fits 32 bits. At a PCLK of 14745600 Hz, divisor 96
    // gives 14745600 / 1536 = 9600 baud; a fraction is cut off.
    uint32_t d = divisor();
    return d == 0 ? 0 : pclk / (16 * d);
}

Time Uart::byte_time(uint32_t pclk) const
{
    // One bit lasts 16 * divisor PCLK ticks and a byte is 10 bits, hence 160. Divisor 96 makes
    // 15360 ticks a byte.
    return picos_for(uint64_t{160} * divisor(), pclk);
}

void Uart::receive(uint8_t b, uint32_t sender_baud, bool clocked, uint32_t pclk, Bus& bus)
{
    // Counted before the checks, so a byte that is then dropped is still activity.
    ++bus.activity;
    if (!clocked) {
        ++stats.dropped_asleep;
        return;
    }
    uint32_t d = divisor();
    // Divisor 0 becomes rate 0, which avoids the division and fails the tolerance test for any
    // non-zero sender rate. For a sender at 4800 baud the accepted band is 144 baud either way,
    // 4656 to 4944.
    double rate = d == 0 ? 0.0 : static_cast<double>(pclk) / (16.0 * d);
    if (std::fabs(rate - sender_baud) > kBaudTolerance * sender_baud) {
        ++stats.framing_errors;
        fe = true;
        return;
    }
    // On overrun the 16 older bytes stay and the new one is lost. Fifo::push_back has no check of
    // its own, so this test must come first.
    if (rx.size() >= kFifoBytes) {
        ++stats.overruns;
        oe = true;
        return;
    }
    rx.push_back(b);
    ++stats.bytes_received;
}

void Uart::start_shift(uint32_t pclk, Bus& bus)
{
    // end_shift only frees the shifter, so start_shift has to be called again after it for a
    // queued byte to follow.
    if (shifting || hold.empty())
        return;
    // Tested before the pop, so the byte stays queued when the divisor is 0.
    if (divisor() == 0) {
        bus.set_fault("UART" + std::to_string(number) + " sends with divisor latch 0");
        return;
    }
    shift_byte = hold.front();
    hold.pop_front();
    shifting = true;
    // End time and rate are fixed here; a divisor written during the byte affects only the next
    // one.
    shift_end = bus.now + byte_time(pclk);
    shift_baud = baud(pclk);
    // The THR-empty interrupt is latched when the last queued byte moves into the shifter, not
    // when it has left the line.
    if (hold.empty())
        thre_int = true;
}

void Uart::end_shift(Bus& bus)
{
    shifting = false;
    ++stats.bytes_sent;
    ++bus.activity;
}

uint32_t Uart::iir_id() const
{
    if ((ier & kIerLineStatus) && (oe || fe))
        return kIirLineStatus;
    if ((ier & kIerRbr) && rx.size() >= trigger)
        return kIirReceiveData;
    // The latch is needed besides the empty FIFO: otherwise the interrupt would come straight back
    // after an IIR read acknowledged it.
    if ((ier & kIerThre) && thre_int && hold.empty())
        return kIirThrEmpty;
    return kIirNone;
}

uint32_t Uart::lsr() const
{
    // THRE means there is nothing queued; TEMT also needs the shifter to be idle, so during the
    // last byte THRE is set and TEMT is not.
    bool thre = hold.empty();
    return (rx.empty() ? 0 : kLsrRdr) | (oe ? kLsrOe : 0) | (fe ? kLsrFe : 0) | (thre ? kLsrThre : 0) |
           (thre && !shifting ? kLsrTemt : 0) | (fe ? kLsrRxfe : 0);
}

bool Uart::quiet_read(uint32_t off, uint32_t* v) const
{
    switch (off) {
        case kLSR:
            // Reading LSR clears these flags, so with one of them set the read has to go through
            // read().
            if (oe || fe)
                return false;
            *v = lsr();
            return true;
        case kRBR:
            if (dlab())
                *v = dll;
            else if (rx.empty())
                *v = 0;
            else
                return false;
            return true;
        default:
            return false;
    }
}

bool Uart::read(uint32_t off, uint32_t* v, Bus& bus)
{
    switch (off) {
        case kRBR:
            if (dlab()) {
                *v = dll;
            } else if (rx.empty()) {
                *v = 0;
            } else {
                *v = rx.front();
                rx.pop_front();
                ++bus.activity;
            }
            return true;
        case kIER:
            *v = dlab() ? dlm : ier;
            return true;
        case kIIR: {
            // Only a read that reports THR-empty clears its latch. If a higher-priority cause is
            // reported, the latch stays for a later read.
            uint32_t id = iir_id();
            if (id == kIirThrEmpty) {
                thre_int = false;
                ++bus.activity;
            }
            *v = id | (fifo ? kIirFifosOn : 0);
            return true;
        }
        case kLCR:
            *v = lcr;
            return true;
        case kLSR:
            *v = lsr();
            if (oe || fe)
                ++bus.activity;
            // Cleared after lsr() has put them into the result, so each error is reported once.
            oe = fe = false;
            return true;
        case kSCR:
            *v = scr;
            return true;
        default:
            return false;
    }
}

bool Uart::write(uint32_t off, uint32_t v, uint32_t pclk, Bus& bus)
{
    switch (off) {
        case kTHR:
            if (dlab()) {
                dll = v & 0xFF;
                return true;
            }
            // Cleared before start_shift, which may set it again at once: a byte written to an
            // idle UART goes straight to the shifter and leaves the FIFO empty.
            thre_int = false;
            if (hold.size() >= kFifoBytes)
                return true;  // transmit FIFO full: the byte is lost
            hold.push_back(v & 0xFF);
            start_shift(pclk, bus);
            return true;
        case kIER:
            if (dlab())
                dlm = v & 0xFF;
            else
                ier = v & 0x07;
            return true;
        case kFCR:
            fifo = v & kFcrFifoEnable;
            if (v & kFcrRxReset)
                rx.clear();
            // A byte already in the shifter is not touched and still goes out.
            if (v & kFcrTxReset)
                hold.clear();
            // The top two bits pick the trigger level: 0x87 has 2 there, so the interrupt waits
            // for 8 bytes.
            trigger = std::array<unsigned, 4>{{1, 4, 8, 14}}[(v >> 6) & 3];
            return true;
        case kLCR:
            lcr = v & 0xFF;
            return true;
        case kSCR:
            scr = v & 0xFF;
            return true;
        default:
            return false;
    }
}

}  // namespace sim::periph
