// The serial port to the logger on the user's computer: the Bluetooth
// serial port (/dev/rfcomm0, /dev/cu.Wayfarix-...) or a pseudo-terminal,
// opened raw at 115200 baud 8N1 without flow control, POSIX termios only.
#pragma once

#include <string>

namespace fetch {

class SerialPort {
public:
    enum class Read { data, quiet, hang_up };

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // false with a message when the port cannot be opened or is no
    // serial port.
    bool open(const std::string& path, std::string* error);
    // Appends what has arrived to *out, waiting at most wait_ms for the
    // first byte. quiet: nothing came; hang_up: the other side is gone.
    Read read_some(std::string* out, int wait_ms);
    // false when the other side is gone.
    bool write_all(const std::string& bytes);

private:
    int fd_ = -1;
};

}  // namespace fetch
