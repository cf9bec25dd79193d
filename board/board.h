// The one hardware seam of the firmware.
//
// Everything above this header (app/, storage/, the console) is the same
// code in every build. The operations declared here are implemented by
// board/lpc2138/ with the chip's registers; in the host build the same
// register code runs against the simulated chip of sim/ (board/host/ routes
// each register access there and charges virtual time for it).
//
// Pins, as the logger's board wires them:
//   P0.3  EINT1  trigger input, level-sensitive, active low
//   P0.7  GPIO   card select (the card driver drives and reads it)
//   P0.11 GPIO   radio flow-control input (high: output waits)
//   P0.15 GPIO   LED stat2, lit when low
//   P0.16 GPIO   logging-enable input
//   P0.17 GPIO   LED stat1, lit when low
//   P0.20 EINT3  radio-connected input, active high
//   P0.30 GPIO   receiver power switch, high = powered
//   P1.16 GPIO   radio module power switch, high = powered
//   P1.20 GPIO   LED stat0, lit when low
#pragma once

#include <cstdint>

// The interrupt-entry attribute of the one IRQ handler. On the chip the
// handler returns from the interrupt itself, and it is ARM code in a Thumb
// image: the IRQ vector's LDR PC does not change the processor's state on
// ARMv4T, so the handler it jumps to must be in the state of the exception
// entry. On the host it is a plain call.
#if defined(WAYFARIX_TARGET)
#define WAYFARIX_IRQ_HANDLER __attribute__((interrupt("IRQ"), target("arm")))
#else
#define WAYFARIX_IRQ_HANDLER
#endif

// Input pins that read_input() is used for (bit numbers of port 0).
constexpr uint8_t PIN_TRIGGER = 3;
constexpr uint8_t PIN_FLOW_CONTROL = 11;
constexpr uint8_t PIN_LOG_ENABLE = 16;
constexpr uint8_t PIN_RADIO_CONNECTED = 20;

// Peripheral power masks for set_peripheral_power().
constexpr uint32_t PCONP_RTC_ONLY = 0x200;
constexpr uint32_t PCONP_NONE = 0;
constexpr uint32_t PCONP_ALL = 0x1817BE;
// What the logger uses: UART0, UART1, SPI0 and the real-time clock; and
// what continuous logging and the menus after it use (no clock).
constexpr uint32_t PCONP_USED = 0x318;
constexpr uint32_t PCONP_CONTINUOUS = 0x118;

// ---- clock, pins, LEDs, power switches, inputs --------------------------
void Initialize();
// The PLL off and disconnected, the processor on the crystal as after a
// reset (the updater leaves the clock so for the application it starts).
void clock_reset();
void feed();
void stat0_on();
void stat0_off();
void stat1_on();
void stat1_off();
void stat2_on();
void stat2_off();
void BT_on();
void BT_off();
void GPS_on();
void GPS_off();
// 1 when the port-0 pin reads high, 0 when low.
uint8_t read_input(uint8_t pin);

// ---- the application's image ---------------------------------------------
// The running application's image header (updater/image.h), its 32 bytes as
// they lie at the application's base in flash.
const uint8_t* application_header();

// ---- delays ---------------------------------------------------------------
// An empty loop that counts from 0 up to count - 1.
void busy_wait(uint32_t count);

// ---- real-time clock, sleep, watchdog -------------------------------------
void rtc_set_time(uint8_t hour, uint8_t minute, uint8_t second);
void rtc_get_time(uint8_t* hour, uint8_t* minute, uint8_t* second);
void rtc_set_alarm(uint8_t hour, uint8_t minute, uint8_t second);
void rtc_alarm_interrupt(uint8_t on);
void set_peripheral_power(uint32_t mask);
// intwake: bit 7 = wake on the clock alarm, bits 0-3 = wake on EINT0-3.
// Returns when the chip wakes up, with the PLL disconnected.
void power_down(uint8_t intwake, uint8_t extint);
[[noreturn]] void watchdog_reset();

// ---- idle mode --------------------------------------------------------------
// PCON <- 0x01: the core stops, the peripherals run on, until an interrupt
// source the VIC has enabled is raised; an IRQ then runs its handler first.
// FIQ-class sources only wake the core (FIQ stays masked).
void board_idle();
// Wake-up sources of continuous logging's wait, each classed FIQ: a byte
// on the radio port (U1IER receive interrupt), the logging-enable input low
// (P0.16 as EINT0) and, when `link` is 1, the radio-connected input high
// (EINT3). The receive interrupt of the GPS port wakes the core as it is.
void logging_wake_sources(uint8_t link);
// A byte on the GPS port wakes the core (U0IER receive interrupt, classed
// FIQ) while the receive interrupt of continuous logging is not installed;
// off undoes it.
void gps_wake_on();
void gps_wake_off();
// With on = 1 the radio-connected input going high (EINT3, classed FIQ)
// wakes the core too, so that a wait on the receiver sees a link come up;
// on = 0 undoes it.
void link_wake(uint8_t on);
void card_pins_on();
void card_pins_off();

// ---- serial ports ---------------------------------------------------------
// want_ints = 1 on the GPS port installs UART0ISR in vector slot 0.
void setup_uart0(int baud, char want_ints);
void setup_uart1(int baud, char want_ints);
char get_char();  // wait for a byte on the GPS port
char getc2();     // wait for a byte on the radio port

// Single register uses of the two ports, none of them waits.
uint8_t uart0_rx_ready();     // U0LSR bit 0
uint8_t uart0_read();         // U0RBR
uint8_t uart0_thr_empty();    // U0LSR bit 5
uint8_t uart0_tx_empty();     // U0LSR bit 6
uint8_t uart0_overrun();      // U0LSR bit 1 (reading the register clears it)
void uart0_write(uint8_t c);  // U0THR
uint8_t uart0_read_iir();     // U0IIR
void uart0_clear_rx_fifo();   // U0FCR = 0x03: receive FIFO cleared, FIFOs stay on
uint8_t uart1_rx_ready();     // U1LSR bit 0
uint8_t uart1_read();         // U1RBR
uint8_t uart1_thr_empty();    // U1LSR bit 5
uint8_t uart1_tx_empty();     // U1LSR bit 6
void uart1_write(uint8_t c);  // U1THR
void uart1_clear_rx_fifo();   // U1FCR = 0x02
void uart1_fifo_on();         // U1FCR = 0x03: receive FIFO on (16 bytes) and cleared

// ---- interrupt controller -------------------------------------------------
void vic_disable_all();    // VICIntEnClr = all 32 channels
void vic_end_interrupt();  // VICVectAddr = 0

// ---- SPI0 and the card-select line (P0.7) ---------------------------------
void spi_select_pins();                 // PINSEL0 |= 0x1000, then 0x400, then 0x100
void spi_release_pins();                // PINSEL0 &= ~0x1500
void spi_set_control(uint8_t v);        // S0SPCR
void spi_set_clock_divider(uint8_t v);  // S0SPCCR
uint8_t spi_exchange(uint8_t b);        // S0SPDR, wait for SPIF, read S0SPDR
void card_select_output(uint8_t on);    // IO0DIR bit 7 set (1) or cleared (0)
void card_select_drive(uint8_t high);   // IO0SET (1) or IO0CLR (0) bit 7
uint8_t card_select_read();             // IO0PIN bit 7

// The GPS-port receive handler of continuous logging (app/).
WAYFARIX_IRQ_HANDLER void UART0ISR();
