// Register addresses and bit names of the LPC213x peripherals the board code
// touches. Only board/lpc2138/ includes this file (and the emulator, which
// models the same registers at the same addresses).
#pragma once

#include <cstdint>

namespace lpc {

// ---- memory -----------------------------------------------------------------
constexpr uint32_t FLASH_BASE = 0x00000000;
// 524 288 bytes, so the last flash address is 0x0007FFFF.
constexpr uint32_t FLASH_SIZE = 512 * 1024;
constexpr uint32_t RAM_BASE = 0x40000000;
// 32 768 bytes, ending at 0x40007FFF.
constexpr uint32_t RAM_SIZE = 32 * 1024;

// ---- system control -----------------------------------------------------------
constexpr uint32_t MAMCR = 0xE01FC000;
constexpr uint32_t MAMTIM = 0xE01FC004;
constexpr uint32_t MEMMAP = 0xE01FC040;
constexpr uint32_t PLLCON = 0xE01FC080;
constexpr uint32_t PLLCFG = 0xE01FC084;
constexpr uint32_t PLLSTAT = 0xE01FC088;
constexpr uint32_t PLLFEED = 0xE01FC08C;
constexpr uint32_t PCON = 0xE01FC0C0;
constexpr uint32_t PCONP = 0xE01FC0C4;
// The value 1 runs the peripherals at the full processor clock; the reset value 0 gives a quarter
// of it. The baud table depends on the former.
constexpr uint32_t VPBDIV = 0xE01FC100;
// Flags are cleared by writing ones to them, so a read-modify-write would clear all that are
// pending.
constexpr uint32_t EXTINT = 0xE01FC140;
constexpr uint32_t INTWAKE = 0xE01FC144;
constexpr uint32_t EXTMODE = 0xE01FC148;
constexpr uint32_t EXTPOLAR = 0xE01FC14C;

constexpr uint32_t PLLCON_PLLE = 1u << 0;
constexpr uint32_t PLLCON_PLLC = 1u << 1;
constexpr uint32_t PLLSTAT_PLOCK = 1u << 10;
// PSEL starts at bit 5, so 1 << 5 | 3 = 0x23. With a 58.9824 MHz processor clock the PLL's
// internal oscillator runs at 58.9824 * 2 * P = 235.9296 MHz.
constexpr uint32_t PLLCFG_M4_P2 = 0x23;  // MSEL = 3 (M = 4), PSEL = 1 (P = 2)
constexpr uint32_t MAMCR_FULL = 2;
constexpr uint32_t PCON_IDL = 1u << 0;
// Stops the peripheral clocks too, whereas PCON_IDL halts only the core and leaves the peripherals
// able to interrupt it.
constexpr uint32_t PCON_PD = 1u << 1;
constexpr uint32_t INTWAKE_EXTWAKE_MASK = 0x0F;  // EINT0..EINT3
constexpr uint32_t INTWAKE_BODWAKE = 1u << 14;
constexpr uint32_t INTWAKE_RTCWAKE = 1u << 15;
constexpr uint32_t PCONP_RESET = 0x1817BE;

// ---- pin connect block ------------------------------------------------------
constexpr uint32_t PINSEL0 = 0xE002C000;
// Each pin has a two-bit function field, sixteen pins to a register: P0.20 is the fifth pin here,
// so its field is bits 8 and 9.
constexpr uint32_t PINSEL1 = 0xE002C004;
constexpr uint32_t PINSEL2 = 0xE002C014;

// ---- GPIO (legacy ports) ----------------------------------------------------
constexpr uint32_t IO0PIN = 0xE0028000;
// Ones raise their pins and zeros change nothing, so one pin can be set without reading the port;
// IO0CLR lowers pins in the same way.
constexpr uint32_t IO0SET = 0xE0028004;
constexpr uint32_t IO0DIR = 0xE0028008;
constexpr uint32_t IO0CLR = 0xE002800C;
constexpr uint32_t IO1PIN = 0xE0028010;
constexpr uint32_t IO1SET = 0xE0028014;
constexpr uint32_t IO1DIR = 0xE0028018;
constexpr uint32_t IO1CLR = 0xE002801C;

// ---- UARTs ------------------------------------------------------------------
constexpr uint32_t UART0_BASE = 0xE000C000;
constexpr uint32_t UART1_BASE = 0xE0010000;
// Offsets inside a UART block. DLL/DLM share RBR/THR and IER while LCR.DLAB is 1.
constexpr uint32_t UART_RBR = 0x00;
// Same address as UART_RBR: a read takes a received byte, a write queues one to send.
constexpr uint32_t UART_THR = 0x00;
constexpr uint32_t UART_DLL = 0x00;
constexpr uint32_t UART_IER = 0x04;
constexpr uint32_t UART_DLM = 0x04;
constexpr uint32_t UART_IIR = 0x08;
// Write-only, as a read at this offset returns UART_IIR; a write must therefore give every bit
// that is to stay set.
constexpr uint32_t UART_FCR = 0x08;
constexpr uint32_t UART_LCR = 0x0C;
constexpr uint32_t UART_MCR = 0x10;
constexpr uint32_t UART_LSR = 0x14;
constexpr uint32_t UART_MSR = 0x18;
constexpr uint32_t UART_SCR = 0x1C;

constexpr uint32_t U0RBR = UART0_BASE + UART_RBR;
constexpr uint32_t U0THR = UART0_BASE + UART_THR;
constexpr uint32_t U0DLL = UART0_BASE + UART_DLL;
constexpr uint32_t U0DLM = UART0_BASE + UART_DLM;
constexpr uint32_t U0IER = UART0_BASE + UART_IER;
constexpr uint32_t U0IIR = UART0_BASE + UART_IIR;
constexpr uint32_t U0FCR = UART0_BASE + UART_FCR;
constexpr uint32_t U0LCR = UART0_BASE + UART_LCR;
constexpr uint32_t U0LSR = UART0_BASE + UART_LSR;
constexpr uint32_t U1RBR = UART1_BASE + UART_RBR;
constexpr uint32_t U1THR = UART1_BASE + UART_THR;
constexpr uint32_t U1DLL = UART1_BASE + UART_DLL;
constexpr uint32_t U1DLM = UART1_BASE + UART_DLM;
constexpr uint32_t U1IER = UART1_BASE + UART_IER;
constexpr uint32_t U1IIR = UART1_BASE + UART_IIR;
constexpr uint32_t U1FCR = UART1_BASE + UART_FCR;
constexpr uint32_t U1LCR = UART1_BASE + UART_LCR;
constexpr uint32_t U1LSR = UART1_BASE + UART_LSR;

// Both length bits set mean 8 data bits; the zeros above them mean one stop bit, no parity and
// DLAB off.
constexpr uint32_t LCR_8N1 = 0x03;
constexpr uint32_t LCR_DLAB = 1u << 7;
constexpr uint32_t FCR_FIFO_ENABLE = 1u << 0;
constexpr uint32_t FCR_RX_FIFO_RESET = 1u << 1;
constexpr uint32_t FCR_TX_FIFO_RESET = 1u << 2;
constexpr uint32_t IER_RBR = 1u << 0;
constexpr uint32_t LSR_RDR = 1u << 0;
constexpr uint32_t LSR_OE = 1u << 1;
// Room for new data, though the last byte may still be on the line; only LSR_TEMT says that the
// shift register has emptied too.
constexpr uint32_t LSR_THRE = 1u << 5;
constexpr uint32_t LSR_TEMT = 1u << 6;

// ---- SPI0 ---------------------------------------------------------------------
constexpr uint32_t S0SPCR = 0xE0020000;
constexpr uint32_t S0SPSR = 0xE0020004;
constexpr uint32_t S0SPDR = 0xE0020008;
constexpr uint32_t S0SPCCR = 0xE002000C;
constexpr uint32_t S0SPINT = 0xE002001C;
constexpr uint32_t SPCR_CPHA = 1u << 3;
constexpr uint32_t SPCR_CPOL = 1u << 4;
constexpr uint32_t SPCR_MSTR = 1u << 5;
constexpr uint32_t SPCR_LSBF = 1u << 6;
constexpr uint32_t SPCR_SPIE = 1u << 7;
// Set when a transfer is complete.
constexpr uint32_t SPSR_SPIF = 1u << 7;

// ---- RTC ------------------------------------------------------------------------
constexpr uint32_t RTC_BASE = 0xE0024000;
// Writing a one clears that flag; writing a zero leaves it.
constexpr uint32_t ILR = RTC_BASE + 0x00;
constexpr uint32_t CTC = RTC_BASE + 0x04;
constexpr uint32_t CCR = RTC_BASE + 0x08;
constexpr uint32_t CIIR = RTC_BASE + 0x0C;
constexpr uint32_t AMR = RTC_BASE + 0x10;
constexpr uint32_t CTIME0 = RTC_BASE + 0x14;
constexpr uint32_t CTIME1 = RTC_BASE + 0x18;
constexpr uint32_t CTIME2 = RTC_BASE + 0x1C;
constexpr uint32_t SEC = RTC_BASE + 0x20;
constexpr uint32_t MIN = RTC_BASE + 0x24;
constexpr uint32_t HOUR = RTC_BASE + 0x28;
constexpr uint32_t DOM = RTC_BASE + 0x2C;
constexpr uint32_t DOW = RTC_BASE + 0x30;
constexpr uint32_t DOY = RTC_BASE + 0x34;
constexpr uint32_t MONTH = RTC_BASE + 0x38;
constexpr uint32_t YEAR = RTC_BASE + 0x3C;
constexpr uint32_t ALSEC = RTC_BASE + 0x60;
constexpr uint32_t ALMIN = RTC_BASE + 0x64;
constexpr uint32_t ALHOUR = RTC_BASE + 0x68;
constexpr uint32_t PREINT = RTC_BASE + 0x80;
constexpr uint32_t PREFRAC = RTC_BASE + 0x84;
constexpr uint32_t ILR_RTCCIF = 1u << 0;
constexpr uint32_t ILR_RTCALF = 1u << 1;
constexpr uint32_t CCR_CLKEN = 1u << 0;
constexpr uint32_t CCR_CTCRST = 1u << 1;
// Clocks the counters from the separate 32 kHz oscillator instead of the prescaled peripheral
// clock, so they keep going in power-down.
constexpr uint32_t CCR_CLKSRC = 1u << 4;
// A one excludes a field from the comparison. 0xF8 leaves bits 0 to 2 clear and masks the five
// date fields, so the alarm matches once a day.
constexpr uint32_t AMR_TIME_OF_DAY = 0xF8;  // compare SEC, MIN, HOUR only
constexpr uint32_t SEC_MASK = 0x3F;
constexpr uint32_t MIN_MASK = 0x3F;
// Five bits hold 0 to 31, enough for hours up to 23; the six bits of the other two masks hold 0 to
// 63.
constexpr uint32_t HOUR_MASK = 0x1F;

// ---- watchdog -------------------------------------------------------------------
constexpr uint32_t WDMOD = 0xE0000000;
constexpr uint32_t WDTC = 0xE0000004;
constexpr uint32_t WDFEED = 0xE0000008;
constexpr uint32_t WDTV = 0xE000000C;
// Once set, this bit and WDMOD_WDRESET can be cleared only by a reset, so a started watchdog
// cannot be called off.
constexpr uint32_t WDMOD_WDEN = 1u << 0;
constexpr uint32_t WDMOD_WDRESET = 1u << 1;
constexpr uint32_t WDMOD_WDTOF = 1u << 2;
constexpr uint32_t WDMOD_WDINT = 1u << 3;

// ---- vectored interrupt controller ---------------------------------------------
constexpr uint32_t VIC_BASE = 0xFFFFF000;
constexpr uint32_t VICIRQStatus = 0xFFFFF000;
constexpr uint32_t VICFIQStatus = 0xFFFFF004;
constexpr uint32_t VICRawIntr = 0xFFFFF008;
// A one routes the channel to FIQ, which bypasses the vector slots; a zero routes it to IRQ.
constexpr uint32_t VICIntSelect = 0xFFFFF00C;
constexpr uint32_t VICIntEnable = 0xFFFFF010;
constexpr uint32_t VICIntEnClr = 0xFFFFF014;
constexpr uint32_t VICSoftInt = 0xFFFFF018;
constexpr uint32_t VICSoftIntClear = 0xFFFFF01C;
constexpr uint32_t VICProtection = 0xFFFFF020;
// A read returns the handler's address for the active IRQ and a write marks its end, so stray
// accesses upset the priority logic.
constexpr uint32_t VICVectAddr = 0xFFFFF030;
constexpr uint32_t VICDefVectAddr = 0xFFFFF034;
constexpr uint32_t VICVectAddr0 = 0xFFFFF100;
constexpr uint32_t VICVectCntl0 = 0xFFFFF200;
// Valid for slots 0 to 15, with no check: n = 1 gives 0xFFFFF104, while n = 64 would already reach
// VICVectCntl0.
constexpr uint32_t VICVectAddrN(uint32_t n)
{
    return VICVectAddr0 + 4 * n;
}
// Slot 0 has the highest priority among the vectored slots.
constexpr uint32_t VICVectCntlN(uint32_t n)
{
    return VICVectCntl0 + 4 * n;
}
// Sits above the five-bit channel number: for UART0 the control word is 0x20 | 6 = 0x26.
constexpr uint32_t VECTCNTL_ENABLE = 1u << 5;

// VIC channels.
constexpr uint32_t VIC_WDT = 0;
// A channel number is used in two ways: shifted as a bit in the enable and select registers (1 <<
// 6 = 0x40), and plain in a slot's control word.
constexpr uint32_t VIC_UART0 = 6;
constexpr uint32_t VIC_UART1 = 7;
constexpr uint32_t VIC_SPI0 = 10;
constexpr uint32_t VIC_RTC = 13;
constexpr uint32_t VIC_EINT0 = 14;
constexpr uint32_t VIC_EINT1 = 15;
constexpr uint32_t VIC_EINT2 = 16;
constexpr uint32_t VIC_EINT3 = 17;

// ---- board pins (see board/board.h) ---------------------------------------------
constexpr uint32_t P0_CARD_SELECT = 1u << 7;
constexpr uint32_t P0_STAT2 = 1u << 15;
constexpr uint32_t P0_STAT1 = 1u << 17;
constexpr uint32_t P0_GPS_POWER = 1u << 30;
// Port 1 bits go with the IO1 registers only; in an IO0 register the same bit would mean P0.16.
constexpr uint32_t P1_BT_POWER = 1u << 16;
constexpr uint32_t P1_STAT0 = 1u << 20;
constexpr uint32_t P0_SPI_PINS_AND_SELECT = 0xF0;  // P0.4 .. P0.7

// PINSEL0 fields of the board.
constexpr uint32_t PINSEL0_BASE_FUNCTIONS = 0x500C5;  // TXD0 RXD0 EINT1 TXD1 RXD1
// P0.4's field starts at bit 8, so function 01 is 1 << 8.
constexpr uint32_t PINSEL0_SCK0 = 0x100;              // P0.4 function 01
constexpr uint32_t PINSEL0_MISO0 = 0x400;             // P0.5 function 01
constexpr uint32_t PINSEL0_MOSI0 = 0x1000;            // P0.6 function 01
constexpr uint32_t PINSEL0_SPI0 = PINSEL0_SCK0 | PINSEL0_MISO0 | PINSEL0_MOSI0;
// 0x50005 | 0x1500. Compared with the value Initialize leaves, only P0.3's field, 0xC0, is
// missing.
constexpr uint32_t PINSEL0_CARD_ON = 0x51505;   // SPI back, P0.3 GPIO, serial pins kept
constexpr uint32_t PINSEL0_CARD_OFF = 0x50005;  // P0.3 to P0.7 GPIO, serial pins kept
constexpr uint32_t PINSEL1_EINT3 = 0x300;       // P0.20 function 11
// P0.16 is the first pin of PINSEL1, so its field is bits 0 and 1.
constexpr uint32_t PINSEL1_EINT0 = 0x001;       // P0.16 function 01
// 0x500C5 | 0x1500 = 0x515C5. The fields do not overlap, so OR-ing them in leaves the serial pins
// as they were.
static_assert((PINSEL0_BASE_FUNCTIONS | PINSEL0_SPI0) == 0x515C5, "final PINSEL0 of Initialize");
static_assert(PINSEL0_CARD_ON == (PINSEL0_CARD_OFF | PINSEL0_SPI0), "card pins differ by SPI only");

}  // namespace lpc
