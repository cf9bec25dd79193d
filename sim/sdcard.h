// SD card in SPI mode over an image file.
//
// The card sees only what crosses the bus: one byte out on MOSI for every
// byte in on MISO while it is selected. It answers the SPI-mode commands the
// driver uses (CMD0, CMD1, CMD9, CMD10, CMD16, CMD17, CMD24) with R1
// responses, data tokens, data, CRC bytes and busy periods as a real card
// does, counts what it saw, and can be told to fail in chosen ways.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

class SdCard {
 public:
  struct Stats {
    std::array<uint64_t, 64> commands{};  // frames seen, per command index
    uint64_t blocks_read = 0;
    uint64_t blocks_written = 0;
    uint64_t spi_bytes = 0;  // every byte exchanged, selected or not
  };

  // Opens (and keeps open) the image; writes go straight to the file.
  bool open_image(const std::string& path, std::string* error);
  void close_image();
  bool present() const;  // false without an image: card detect reads low

  // One byte over SPI. `selected` is the card-select line being low.
  uint8_t exchange(uint8_t mosi, bool selected);

  const Stats& stats() const { return stats_; }
  // Told of every block the card has written: its byte address and its 512 bytes.
  void on_block_written(std::function<void(uint32_t address, const uint8_t* data)> observer);
  void reset_stats() { stats_ = Stats{}; }

  // Fault injection (all off by default).
  void fail_command(int command, uint64_t nth);  // the nth frame of that command (1-based) gets R1 0x04; 0 = every frame
  void never_send_token(int command);            // reads of that command never give the 0xFE token
  void cut_power_at_byte(uint64_t spi_byte);     // after that many bytes the card stops answering (reads 0xFF)
  void set_cmd0_idle_after(uint64_t attempts);   // CMD0 answers 0x01 only from that attempt on
  void set_cmd1_busy_for(uint64_t attempts);     // CMD1 answers 0x01 for that many attempts

 private:
  Stats stats_;
  // The implementation keeps its own state below (image handle, protocol state).
  struct Impl;
  Impl* impl_ = nullptr;

 public:
  SdCard();
  ~SdCard();
  SdCard(const SdCard&) = delete;
  SdCard& operator=(const SdCard&) = delete;
};

}  // namespace sim
