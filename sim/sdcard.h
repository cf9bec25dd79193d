// SD card in SPI mode over an image file.
//
// The card sees only what crosses the bus: one byte out on MOSI for every
// byte in on MISO while it is selected. It answers the SPI-mode commands of
// its kind (CMD0, CMD1, CMD8, CMD9, CMD10, CMD16, CMD17, CMD24, CMD55 with
// ACMD41, CMD58) with R1, R3 and R7 responses, data tokens, data, CRC bytes
// and busy periods as a real card does, counts what it saw, and can be told
// to fail in chosen ways. Images may be sparse files of any size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/card_timing.h"

namespace sim {

class SdCard {
public:
    struct Stats {
        std::array<uint64_t, 64> commands{};  // frames seen, per command index
        uint64_t blocks_read = 0;
        uint64_t blocks_written = 0;
        uint64_t spi_bytes = 0;  // every byte exchanged, selected or not
        // Virtual time spent programming blocks: from a block's last CRC byte
        // to the end of its busy bytes (needs set_clock()).
        uint64_t programming_ps = 0;
        // Virtual time block reads waited for their data (from the command
        // to the data's start; needs set_clock()).
        uint64_t read_wait_ps = 0;
    };

    // The card generations, as each answers initialisation in SPI mode:
    //   mmc   a MultiMediaCard: ready under CMD1; CMD8, CMD55 and ACMD41 are
    //         illegal commands; CSD structure 1.2;
    //   sd1   an SD card of version 1: CMD8 is an illegal command; ready under
    //         ACMD41 or CMD1;
    //   sd2   an SD card of version 2, standard capacity: CMD8 echoes its
    //         argument; ready under ACMD41 (with or without HCS) or CMD1;
    //   sdhc  an SDHC/SDXC card: CMD8 echoes; ready only under ACMD41 with
    //         HCS set after an accepted CMD8, then CMD58 shows CCS; CMD1
    //         keeps it busy for ever; block-addressed; CSD version 2.
    // mmc, sd1 and sd2 are byte-addressed (at most 4 GiB). CMD8's CRC is
    // checked by the version-2 kinds (an R1 CRC error otherwise).
    enum class Kind { mmc, sd1, sd2, sdhc };
    // sd1 for images up to 2 GiB (the card every older test was written
    // for), sdhc above.
    static Kind default_kind(uint64_t image_bytes);
    static const char* kind_name(Kind kind);  // "mmc", "sd1", "sd2", "sdhc"
    static bool parse_kind(const std::string& text, Kind* out);
    // Chooses the kind for this image and the next ones (without a choice
    // each image gets its default_kind). false when an open image cannot
    // be such a card (a byte-addressed card beyond 4 GiB).
    bool set_kind(Kind kind, std::string* error);
    Kind kind() const;

    // Opens (and keeps open) the image; writes go straight to the file.
    bool open_image(const std::string& path, std::string* error);
    uint64_t capacity() const;  // bytes of the open image (whole blocks), 0 without
    void close_image();
    bool present() const;  // false without an image: card detect reads low

    // One byte over SPI. `selected` is the card-select line being low.
    uint8_t exchange(uint8_t mosi, bool selected);

    const Stats& stats() const { return stats_; }
    // Told of every block the card has written: its byte address and its 512 bytes.
    void on_block_written(std::function<void(uint64_t address, const uint8_t* data)> observer);
    void reset_stats() { stats_ = Stats{}; }

    // How long the card takes to program a block and to find one for a read
    // (sim/card_timing.h; instant without a call). Needs set_clock().
    void set_timing(const CardTiming& timing);
    const CardTiming& timing() const;
    // Each block's busy time (from its last CRC byte to the end of its busy
    // bytes) and each block read's wait, as the run saw them.
    const Durations& busy_times() const;
    const Durations& read_waits() const;

    // Faults (all off by default). The ways a card fails in the field, each
    // armed with its number N:
    //   power_cut     the supply fails after N bus bytes (the board with it);
    //   torn_cut      the same, and a block being programmed then is left
    //                 with its first half new and its second half old;
    //   no_card       the slot is empty (card detect low, nothing answers);
    //   cmd0_never_idle, cmd1_never_ready, cmd16_reject: initialisation fails there;
    //   read_reject   the N-th block read command is answered with an error;
    //   token_never   the N-th block read command never sends its data;
    //   busy_forever  the N-th block write never ends its busy period (the
    //                 card hangs, holding the line low, and programs nothing);
    //   write_reject  the N-th block write is refused in its data response;
    //   vanish        the card is pulled out after N bus bytes;
    //   cmd8_bad_echo a version-2 card echoes a wrong check pattern to CMD8;
    //   acmd41_never_ready  ACMD41 keeps the card busy for ever.
    // And the finer forms for tests of single steps, which strikes() does
    // not report:
    //   command_reject   the N-th frame of `command` (N = 0: every one) is
    //                    answered with R1 illegal command (repeatable);
    //   token_withheld   reads of `command` (CMD9, CMD10, CMD17) never send
    //                    their data token;
    //   silent_after     after N bus bytes the card answers nothing any more
    //                    (reads 0xFF) but stays in the slot, and the board runs
    //                    on (N = 0: never);
    //   cmd0_idle_after  CMD0 answers only from its N-th frame on;
    //   cmd1_busy        CMD1 answers busy N times before the card is ready.
    // A block write is programmed when its last CRC byte has arrived: a cut
    // before that leaves the block as it was, a cut after it finds it written.
    enum class Fault {
        power_cut,
        torn_cut,
        no_card,
        cmd0_never_idle,
        cmd1_never_ready,
        cmd16_reject,
        read_reject,
        token_never,
        busy_forever,
        write_reject,
        vanish,
        cmd8_bad_echo,
        acmd41_never_ready,
        command_reject,
        token_withheld,
        silent_after,
        cmd0_idle_after,
        cmd1_busy
    };
    void arm(Fault fault, uint64_t n, int command = 0);
    static const char* fault_name(
        Fault fault);  // "power-cut", "read-reject", ... ("cmd", "cut", ... for the finer forms)

    // When an armed fault first took effect.
    struct Strike {
        Fault fault;
        uint64_t n;         // the number it was armed with
        uint64_t spi_byte;  // the bus byte at which it struck
        uint64_t time_ps;   // virtual time then (0 without a clock)
    };
    const std::vector<Strike>& strikes() const;
    bool power_lost() const;  // a power_cut or torn_cut struck: the board is without supply
    // Where the card takes the time of a strike from, and what it calls when
    // the supply fails (the runner ends the run there).
    void set_clock(std::function<uint64_t()> now_ps);
    void on_power_loss(std::function<void()> handler);

    // Branching off cut runs: at each point the whole board is copied (the
    // handler forks the process and returns true in the copy); in the copy the
    // card takes that power cut (power_cut or torn_cut at that bus byte; the
    // handler is told which, and does what the copy needs first) and
    // the run goes on to it exactly as a run armed with it from the start
    // would; the original goes on uncut. A torn cut branches off when the
    // block whose programming it interrupts has arrived.
    void branch_at(const std::vector<std::pair<Fault, uint64_t>>& points,
                   std::function<bool(Fault, uint64_t)> fork_board);
    // In a copy: the card goes on with a copy of its image at `path`
    // (protocol state kept) and writes no journal.
    bool move_to_copy(const std::string& path, std::string* error);

    // Every programmed block, one line each: "W SPI_BYTE TIME_PS ADDRESS HEX"
    // ("T" for a torn block: HEX is what the block then holds). SPI_BYTE is
    // the bus byte that completed the block. The file is kept open.
    bool open_journal(const std::string& path, std::string* error);

private:
    uint8_t exchange_powered(uint8_t mosi, bool selected);
    void take_data_byte(uint8_t mosi);     // sim/sdcard_data.cpp
    void take_command_byte(uint8_t mosi);  // sim/sdcard_commands.cpp
    void lose_power();
    bool branch_off(Fault fault, uint64_t point);
    Stats stats_;

public:
    // The implementation keeps its own state (image handle, protocol state;
    // sim/sdcard_impl.h).
    struct Impl;

private:
    Impl* impl_ = nullptr;

public:
    SdCard();
    ~SdCard();
    SdCard(const SdCard&) = delete;
    SdCard& operator=(const SdCard&) = delete;
};

// The 7-bit CRC (polynomial x^7 + x^3 + 1) of command frames and CSD/CID
// registers; a frame's last byte is (crc7(frame, 5) << 1) | 1.
uint8_t crc7(const uint8_t* data, size_t n);

}  // namespace sim
