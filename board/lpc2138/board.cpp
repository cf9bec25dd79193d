// Register-level board operations of the LPC2138 logger board.
//
// Every operation is a short, fixed sequence of register accesses through
// reg_access.h, so the same code drives the real chip and, in the host
// build, the simulated one. Nothing here keeps state of its own.
#include "board/board.h"

#include "board/lpc2138/reg_access.h"
#include "board/lpc2138/regs.h"

using namespace lpc;

namespace {

// Read and write are two separate accesses, so an interrupt handler must not change the same
// register in between: its change would be overwritten.
void io_set_bits(uint32_t reg, uint32_t bits)
{
    reg_write(reg, reg_read(reg) | bits);
}
void io_clear_bits(uint32_t reg, uint32_t bits)
{
    reg_write(reg, reg_read(reg) & ~bits);
}

// The UART divisor latch bytes for PCLK = 58 982 400 Hz: PCLK / (16 * baud).
struct baud_divisor {
    int baud;
    uint8_t dlm;
    uint8_t dll;
};
// Example: 9600 baud gives 58982400 / (16 * 9600) = 384 = 0x180, split into DLM 0x01 and DLL 0x80.
constexpr baud_divisor kBaudTable[] = {
    {1200, 0x0C, 0x00},  {2400, 0x06, 0x00},  {4800, 0x03, 0x00},  {9600, 0x01, 0x80},
    {19200, 0x00, 0xC0}, {38400, 0x00, 0x60}, {57600, 0x00, 0x40}, {115200, 0x00, 0x20},
};
constexpr uint32_t kPclkHz = 58982400;
constexpr bool divisors_match_clock()
{
    for (const baud_divisor& d : kBaudTable) {
        if (kPclkHz / (16u * static_cast<uint32_t>(d.baud)) != ((uint32_t{d.dlm} << 8) | d.dll))
            return false;
    }
    return true;
}
// A changed table row or clock constant that no longer agrees stops the build instead of giving a
// wrong baud rate.
static_assert(divisors_match_clock(), "baud table must match PCLK");

// Line format, divisor and FIFOs of one UART; the divisor latch keeps its
// value when the rate is not one of the table's.
void setup_uart_line(uint32_t base, int baud)
{
    // DLAB maps the divisor latch over the data and interrupt-enable registers. It must be set
    // before DLM and DLL are written, and cleared again below before bytes move or U0IER and U1IER
    // are written.
    reg_write(base + UART_LCR, LCR_DLAB | LCR_8N1);
    for (const baud_divisor& d : kBaudTable) {
        if (d.baud == baud) {
            reg_write(base + UART_DLM, d.dlm);
            reg_write(base + UART_DLL, d.dll);
            break;
        }
    }
    reg_write(base + UART_FCR, FCR_FIFO_ENABLE);
    reg_write(base + UART_LCR, LCR_8N1);
}

}  // namespace

// ---- clock, pins, LEDs, power switches, inputs --------------------------

void feed()
{
    // Writes to PLLCON and PLLCFG take effect only after this pair, in this order with no other
    // peripheral access between, so each change to them is followed by feed().
    reg_write(PLLFEED, 0xAA);
    reg_write(PLLFEED, 0x55);
}

void Initialize()
{
    reg_write(PLLCFG, PLLCFG_M4_P2);
    feed();
    reg_write(PLLCON, PLLCON_PLLE);
    feed();
    // The PLL may be connected as the clock only once it has locked, hence the separate enable,
    // wait and connect steps.
    while ((reg_read(PLLSTAT) & PLLSTAT_PLOCK) == 0) {
    }
    reg_write(PLLCON, PLLCON_PLLE | PLLCON_PLLC);
    feed();

    reg_write(MAMCR, MAMCR_FULL);
    reg_write(MAMTIM, 0x04);
    // Runs the peripheral clock at the full processor clock, the 58 982 400 Hz that kBaudTable
    // assumes.
    reg_write(VPBDIV, 0x01);

    reg_write(PINSEL0, PINSEL0_BASE_FUNCTIONS);
    io_set_bits(PINSEL0, PINSEL0_SPI0);
    io_set_bits(PINSEL1, PINSEL1_EINT3);
    reg_write(PINSEL2, 0);

    // Whole-register writes: every pin not named becomes an input, the card-select line included,
    // until card_select_output(1).
    reg_write(IO0DIR, P0_STAT2 | P0_STAT1 | P0_GPS_POWER);
    reg_write(IO1DIR, P1_BT_POWER | P1_STAT0);
    // The LEDs light on a low level, so setting these bits turns them off. The power switches keep
    // the level their latches already hold.
    reg_write(IO0SET, P0_STAT2 | P0_STAT1);
    reg_write(IO1SET, P1_STAT0);

    reg_write(EXTPOLAR, 0x08);
    // Puts the clock alarm in the FIQ class; rtc_alarm_interrupt() enables it later.
    io_set_bits(VICIntSelect, 1u << VIC_RTC);
}

void clock_reset()
{
    // Disconnects and stops the PLL at the next feed. The baud divisors no longer fit the slower
    // clock until Initialize() has run again.
    reg_write(PLLCON, 0);
    feed();
}

void stat0_on()
{
    // The SET and CLR registers act only on bits written as 1, so the other pins of the port need
    // no read first.
    reg_write(IO1CLR, P1_STAT0);
}
void stat0_off()
{
    reg_write(IO1SET, P1_STAT0);
}
void stat1_on()
{
    reg_write(IO0CLR, P0_STAT1);
}
void stat1_off()
{
    reg_write(IO0SET, P0_STAT1);
}
void stat2_on()
{
    reg_write(IO0CLR, P0_STAT2);
}
void stat2_off()
{
    reg_write(IO0SET, P0_STAT2);
}
void BT_on()
{
    reg_write(IO1SET, P1_BT_POWER);
}
void BT_off()
{
    reg_write(IO1CLR, P1_BT_POWER);
}
void GPS_on()
{
    reg_write(IO0SET, P0_GPS_POWER);
}
void GPS_off()
{
    reg_write(IO0CLR, P0_GPS_POWER);
}

uint8_t read_input(uint8_t pin)
{
    // Port 0 has 32 pins, and shifting a 32-bit value by 32 or more is undefined.
    if (pin > 31)
        return 0;
    return static_cast<uint8_t>((reg_read(IO0PIN) >> pin) & 1u);
}

// ---- real-time clock, sleep, watchdog -------------------------------------

void rtc_set_time(uint8_t hour, uint8_t minute, uint8_t second)
{
    // The counters are stopped while they are loaded, so no carry can alter a field between the
    // writes; the last write starts them.
    reg_write(CCR, 0x00);
    reg_write(CCR, CCR_CLKSRC);
    reg_write(HOUR, hour);
    reg_write(MIN, minute);
    reg_write(SEC, second);
    reg_write(CCR, CCR_CLKSRC | CCR_CLKEN);
}

void rtc_get_time(uint8_t* hour, uint8_t* minute, uint8_t* second)
{
    // Reserved bits of the time registers read as undefined.
    *second = static_cast<uint8_t>(reg_read(SEC) & SEC_MASK);
    *minute = static_cast<uint8_t>(reg_read(MIN) & MIN_MASK);
    *hour = static_cast<uint8_t>(reg_read(HOUR) & HOUR_MASK);
}

void rtc_set_alarm(uint8_t hour, uint8_t minute, uint8_t second)
{
    reg_write(ALSEC, second);
    reg_write(ALMIN, minute);
    reg_write(ALHOUR, hour);
    reg_write(AMR, AMR_TIME_OF_DAY);
    // Writing ones clears the flags. Done after the new time and mask are in, it drops a match
    // latched against half-written alarm values.
    reg_write(ILR, ILR_RTCCIF | ILR_RTCALF);
    reg_write(CIIR, 0x00);
}

void rtc_alarm_interrupt(uint8_t on)
{
    if (on) {
        reg_write(VICIntEnable, 1u << VIC_RTC);
        reg_write(ILR, ILR_RTCCIF | ILR_RTCALF);
    } else {
        // Zeros written to VICIntEnable do nothing, so disabling needs this separate clear
        // register.
        reg_write(VICIntEnClr, 1u << VIC_RTC);
    }
}

void set_peripheral_power(uint32_t mask)
{
    // Replaces the whole register: a peripheral whose bit is 0 in mask is switched off.
    reg_write(PCONP, mask);
}

// The caller's byte names the clock alarm in bit 7, but INTWAKE's RTC
// wake-up enable is bit 15; a plain byte store would drop it and the
// interval sleep would only end on the radio link. The byte is therefore
// widened to the register's layout and stored as a whole word.
void power_down(uint8_t intwake, uint8_t extint)
{
    uint32_t wake = intwake & INTWAKE_EXTWAKE_MASK;
    if (intwake & 0x80)
        wake |= INTWAKE_RTCWAKE;
    reg_write(INTWAKE, wake);
    reg_write(EXTINT, extint);
    // The core stops at this write, so the wake sources must be chosen and old flags cleared
    // before it.
    reg_write(PCON, PCON_PD);
}

void watchdog_reset()
{
    reg_write(WDTC, 0);
    reg_write(WDMOD, WDMOD_WDEN | WDMOD_WDRESET);
    // The watchdog starts only with this feed. The loop then waits for the reset; in the host
    // build spin_hint() passes virtual time and leaves for the runner when the reset is due.
    reg_write(WDFEED, 0xAA);
    reg_write(WDFEED, 0x55);
    for (;;)
        spin_hint();
}

void board_idle()
{
    reg_write(PCON, PCON_IDL);
}

void logging_wake_sources(uint8_t link)
{
    uint32_t sources = (1u << VIC_UART1) | (1u << VIC_EINT0);
    if (link == 1)
        sources |= 1u << VIC_EINT3;
    io_set_bits(PINSEL1, PINSEL1_EINT0);
    // 0x09 clears the EINT0 and EINT3 flags, 0x01 EINT0 alone. A stale flag would otherwise raise
    // a wake-up as soon as the sources are enabled below.
    reg_write(EXTINT, link == 1 ? 0x09 : 0x01);  // flags latched before the pin was selected
    io_set_bits(VICIntSelect, sources);
    reg_write(U1IER, IER_RBR);
    reg_write(VICIntEnable, sources);
}

void gps_wake_on()
{
    io_set_bits(VICIntSelect, 1u << VIC_UART0);
    reg_write(U0IER, IER_RBR);
    reg_write(VICIntEnable, 1u << VIC_UART0);
}

void link_wake(uint8_t on)
{
    if (on == 1) {
        reg_write(EXTINT, 0x08);  // a flag latched before
        io_set_bits(VICIntSelect, 1u << VIC_EINT3);
        reg_write(VICIntEnable, 1u << VIC_EINT3);
    } else {
        // Disabled before it returns to the IRQ class, so that a pending request is not taken as
        // an ordinary interrupt.
        reg_write(VICIntEnClr, 1u << VIC_EINT3);
        io_clear_bits(VICIntSelect, 1u << VIC_EINT3);
    }
}

void gps_wake_off()
{
    reg_write(VICIntEnClr, 1u << VIC_UART0);
    reg_write(U0IER, 0x00);
    io_clear_bits(VICIntSelect, 1u << VIC_UART0);
}

void card_pins_on()
{
    // Overwrites all of PINSEL0, so this constant must also carry the functions of the other pins,
    // such as the UARTs'.
    reg_write(PINSEL0, PINSEL0_CARD_ON);
}

void card_pins_off()
{
    reg_write(PINSEL0, PINSEL0_CARD_OFF);
    io_clear_bits(IO0DIR, P0_SPI_PINS_AND_SELECT);
}

// ---- serial ports ---------------------------------------------------------

void setup_uart0(int baud, char want_ints)
{
    setup_uart_line(UART0_BASE, baud);
    if (want_ints == 1) {
        // gps_wake_on() may have left UART0 in the FIQ class; the vector slot set below serves
        // only IRQs.
        io_clear_bits(VICIntSelect, 1u << VIC_UART0);
        reg_write(VICIntEnable, 1u << VIC_UART0);
        reg_write(VICVectCntlN(0), VECTCNTL_ENABLE | VIC_UART0);
        // On the chip this is the handler's address; in the host build it is a token that
        // take_interrupt() looks up.
        reg_write(VICVectAddrN(0), handler_address(UART0ISR));
        reg_write(U0IER, IER_RBR);
    } else {
        reg_write(VICIntEnClr, 1u << VIC_UART0);
        reg_write(U0IER, 0x00);
    }
}

void setup_uart1(int baud, char want_ints)
{
    setup_uart_line(UART1_BASE, baud);
    // The radio port never runs on interrupts.
    (void)want_ints;
    reg_write(VICIntEnClr, 1u << VIC_UART1);
    reg_write(U1IER, 0x00);
}

char get_char()
{
    // Waits without a timeout until a byte arrives.
    while ((reg_read(U0LSR) & LSR_RDR) == 0) {
    }
    return static_cast<char>(reg_read(U0RBR) & 0xFF);
}

char getc2()
{
    while ((reg_read(U1LSR) & LSR_RDR) == 0) {
    }
    return static_cast<char>(reg_read(U1RBR) & 0xFF);
}

uint8_t uart0_rx_ready()
{
    return (reg_read(U0LSR) & LSR_RDR) ? 1 : 0;
}
uint8_t uart0_read()
{
    return static_cast<uint8_t>(reg_read(U0RBR) & 0xFF);
}
uint8_t uart0_thr_empty()
{
    return (reg_read(U0LSR) & LSR_THRE) ? 1 : 0;
}
uint8_t uart0_tx_empty()
{
    // TEMT also covers the shift register: it is set once the last byte has fully left, while THRE
    // only says that new bytes can be written.
    return (reg_read(U0LSR) & LSR_TEMT) ? 1 : 0;
}
uint8_t uart0_overrun()
{
    // Reading the line status clears the overrun flag, so it is reported once, and an earlier
    // uart0_rx_ready() or get_char() takes it away.
    return (reg_read(U0LSR) & LSR_OE) ? 1 : 0;
}
void uart0_write(uint8_t c)
{
    reg_write(U0THR, c);
}
uint8_t uart0_read_iir()
{
    return static_cast<uint8_t>(reg_read(U0IIR) & 0xFF);
}
void uart0_clear_rx_fifo()
{
    reg_write(U0FCR, FCR_FIFO_ENABLE | FCR_RX_FIFO_RESET);
}
uint8_t uart1_rx_ready()
{
    return (reg_read(U1LSR) & LSR_RDR) ? 1 : 0;
}
uint8_t uart1_read()
{
    return static_cast<uint8_t>(reg_read(U1RBR) & 0xFF);
}
uint8_t uart1_thr_empty()
{
    return (reg_read(U1LSR) & LSR_THRE) ? 1 : 0;
}
uint8_t uart1_tx_empty()
{
    return (reg_read(U1LSR) & LSR_TEMT) ? 1 : 0;
}
void uart1_write(uint8_t c)
{
    reg_write(U1THR, c);
}
void uart1_clear_rx_fifo()
{
    reg_write(U1FCR, FCR_RX_FIFO_RESET);
}
// put_bytes() sends 16 bytes per status check and needs the enable bit set here.
// uart1_clear_rx_fifo() writes the register without that bit, so call this after it.
void uart1_fifo_on()
{
    reg_write(U1FCR, FCR_FIFO_ENABLE | FCR_RX_FIFO_RESET);
}

// ---- interrupt controller -------------------------------------------------

void vic_disable_all()
{
    reg_write(VICIntEnClr, 0xFFFFFFFF);
}
void vic_end_interrupt()
{
    // The write tells the controller that the handler is done; without it, interrupts of the same
    // or lower priority stay blocked.
    reg_write(VICVectAddr, 0);
}

// ---- SPI0 and the card-select line (P0.7) ---------------------------------

void spi_select_pins()
{
    io_set_bits(PINSEL0, PINSEL0_MOSI0);
    io_set_bits(PINSEL0, PINSEL0_MISO0);
    io_set_bits(PINSEL0, PINSEL0_SCK0);
}

void spi_release_pins()
{
    io_clear_bits(PINSEL0, PINSEL0_SPI0);
}
void spi_set_control(uint8_t v)
{
    reg_write(S0SPCR, v);
}
void spi_set_clock_divider(uint8_t v)
{
    // The SPI clock is PCLK / v: 8 gives 7 372 800 Hz.
    reg_write(S0SPCCR, v);
}

uint8_t spi_exchange(uint8_t b)
{
    // Each byte sent clocks one in, so a caller that only wants to read must still send something.
    // Reading the status and then the data register also clears SPIF for the next exchange.
    reg_write(S0SPDR, b);
    while ((reg_read(S0SPSR) & SPSR_SPIF) == 0) {
    }
    return static_cast<uint8_t>(reg_read(S0SPDR) & 0xFF);
}

void card_select_output(uint8_t on)
{
    if (on)
        io_set_bits(IO0DIR, P0_CARD_SELECT);
    else
        io_clear_bits(IO0DIR, P0_CARD_SELECT);
}

void card_select_drive(uint8_t high)
{
    // The latch takes the level even while the pin is an input, so it can be set before
    // card_select_output(1) drives the line.
    reg_write(high ? IO0SET : IO0CLR, P0_CARD_SELECT);
}
uint8_t card_select_read()
{
    return (reg_read(IO0PIN) & P0_CARD_SELECT) ? 1 : 0;
}
