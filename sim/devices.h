// The outside parts of the logger board, as the simulated chip sees them.
//
// The chip model (sim/chip.h) calls these: a byte the chip's UART finished
// sending, a power switch that changed, the level of an input pin. Each
// device tells the chip when it next has something for it (next_*_time), so
// virtual time can run straight to the next event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

// A UART byte sent at `rate` is read correctly at `expected` when the two
// differ by at most 3 %; further off, the receiver sees framing errors.
inline bool rate_matches(uint32_t rate, uint32_t expected)
{
    uint64_t diff = rate > expected ? rate - expected : expected - rate;
    return diff * 100 <= static_cast<uint64_t>(expected) * 3;
}

// The GPS receiver on UART0: NMEA out at 4800 baud while powered.
class GpsReceiver {
public:
    // Loads an NMEA capture; '#' header lines are stripped. loop: replay again at the end.
    bool load(const std::string& path, bool loop, std::string* error);
    void set_stream(const std::string& bytes, bool loop);
    void set_startup_delay(Time delay);  // from power-on to the first byte (default 1 s)
    // A receiver that fails: silent sends nothing at all while powered (no
    // sentence, no answer) but still hears; no_waas_ack replays its capture
    // but never answers the WAAS-enable command.
    enum class Fault { none, silent, no_waas_ack };
    void set_fault(Fault fault);

    void power(Time t, bool on);  // receiver power switch (P0.30)
    bool powered() const;
    Time next_byte_time() const;                        // kNever while silent
    uint8_t take_byte();                                // the byte due at next_byte_time()
    void receive(Time t, uint8_t byte, uint32_t baud);  // a byte the chip sent (ignored while off)
    uint32_t baud() const { return 4800; }

    uint64_t bytes_sent() const;
    const std::string& received() const;  // everything the receiver got
    const std::string& sent() const;      // everything it sent, in order
    // Each power-on, with the virtual time it happened.
    const std::vector<std::pair<Time, bool>>& power_log() const;
    // When the first valid fix after each power-on went out: the end of the
    // first RMC sentence with status A.
    const std::vector<Time>& fix_log() const;

    GpsReceiver();
    ~GpsReceiver();
    GpsReceiver(const GpsReceiver&) = delete;
    GpsReceiver& operator=(const GpsReceiver&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

// The Bluetooth serial module on UART1, with its command mode, the link
// state (P0.20) and the flow-control line (P0.11). Its user side is the
// console: standard input/output, a pseudo-terminal, or a script.
class RadioModule {
public:
    enum class Console { none, stdio, pty, script };
    // script: a file of lines "TIME TEXT" (TIME as parse_time reads it; TEXT with
    // C escapes \r \n \\ \xHH); each line's bytes reach the chip from TIME on.
    bool open_console(Console kind, const std::string& script_path, std::string* error);
    const std::string& pty_path() const;
    // With no interactive console: also print what the user side gets on stdout.
    void echo_to_stdout(bool on);

    void set_link_at(Time t);  // the radio link comes up at t (kNever: never)
    // The link goes down for good once `bytes` bytes reached the user side:
    // the console closes (a pseudo-terminal's user sees a hang-up), no key
    // comes any more, and the radio-connected line falls.
    void set_link_drop_after(uint64_t bytes);
    // Once `bytes` bytes reached an interactive user side, the link holds
    // what follows for `ms` milliseconds of real time (a radio resending),
    // then passes it on; the chip's side does not notice.
    void set_link_stall_after(uint64_t bytes, uint64_t ms);
    void set_flow_blocked(Time from, Time to);  // flow control held high in [from, to)
    // A pseudo-terminal console as a Bluetooth serial port behaves: the link
    // comes up when a program on the computer opens the port and goes down
    // when the last one closes it (what the logger sent meanwhile is lost),
    // as often as that happens; --link-at is not needed then. Time keeps
    // pace with real time once the port was first opened.
    void set_link_follows_port(bool on);

    void power(Time t, bool on);  // radio power switch (P1.16)
    bool powered() const;
    void receive(Time t, uint8_t byte, uint32_t baud);  // a byte the chip sent
    Time next_byte_time(Time now);  // next byte for the chip (module reply or user key), kNever if none
    uint8_t take_byte();
    bool link_up(Time t) const;               // radio-connected input level
    bool flow_blocked(Time t) const;          // flow-control input level
    Time next_line_change(Time after) const;  // next change of link or flow line
    // The chip is polling for a key with nothing to read. With an interactive
    // console, once the link is up or the first byte was typed (nobody is
    // there before), this keeps virtual time from running ahead of real time
    // from then on; before, it only takes the typed bytes.
    void pace(Time now);
    bool interactive() const;
    // A module that fails: mute takes "$$$" into its command mode as usual
    // but never answers there (no "CMD", no "AOK", no "END").
    enum class Fault { none, mute };
    void set_fault(Fault fault);

    const std::string& name() const;  // set with "SN,..." in command mode
    uint64_t bytes_to_user() const;
    const std::string& to_user() const;   // everything the user side got
    const std::string& commands() const;  // everything received in command mode
    // Each inquiry scan window "SI,hhhh" set, with the time it was set.
    const std::vector<std::pair<Time, unsigned>>& scan_windows() const;
    uint64_t bytes_over_link() const;  // data bytes taken while the link was up

    RadioModule();
    ~RadioModule();
    RadioModule(const RadioModule&) = delete;
    RadioModule& operator=(const RadioModule&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

// Decodes the escapes of a console script line (\r \n \t \s \\ \xHH);
// false on a malformed escape.
bool decode_escapes(const std::string& text, std::string* out);

// The logging-enable (P0.16) and trigger (P0.3) inputs, following a script
// over virtual time. Both start high.
class Inputs {
public:
    // Lines "TIME NAME LEVEL": NAME log_enable|trigger, LEVEL high|low|1|0. '#' comments.
    bool load(const std::string& path, std::string* error);
    void set(Time t, uint8_t pin, bool high);
    bool level(uint8_t pin, Time t) const;  // pin 3 or 16
    Time next_change(Time after) const;

    Inputs();
    ~Inputs();
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

// Every LED, power switch, input and the card-select line, recorded with
// virtual time stamps; writes a VCD file and recognises a terminal blink.
class Timeline {
public:
    enum class Signal : uint8_t {
        stat0,
        stat1,
        stat2,
        gps_power,
        radio_power,
        log_enable,
        trigger,
        radio_link,
        flow_control,
        card_select,
        count
    };
    void record(Time t, Signal s, bool level);  // level as on the pin (LEDs: low = lit)
    bool level(Signal s) const;
    // The trace as VCD; it closes with a time stamp at `end` (the run's end
    // time, when later than the last change), so a viewer shows the whole run.
    bool write_vcd(const std::string& path, std::string* error, Time end = 0) const;
    // The pattern of the last LED that kept blinking until `end`, in loop
    // counts (for example "stat2 800000/800000"), or "" when there is none.
    std::string blink_pattern(Time end, double ps_per_count) const;
    const std::vector<std::pair<Time, bool>>& changes(Signal s) const;
    static const char* signal_name(Signal s);  // "stat0", "gps_power", ... as in the VCD
    static bool initial_level(Signal s);       // the level before the first recorded change

    Timeline();
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace sim
