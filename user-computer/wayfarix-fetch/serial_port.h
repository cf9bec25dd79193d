// The serial port to the logger on the user's computer: the Bluetooth
// serial port (/dev/rfcomm0, /dev/cu.Wayfarix-..., COM5) or a
// pseudo-terminal, opened raw at 115200 baud 8N1 without flow control, and
// exclusively: a second program on the port would take the logger's bytes.
// One interface, two back-ends: termios (serial_port.cpp: Linux, macOS)
// and Win32 (serial_port_win.cpp).
#pragma once

#include <string>

namespace fetch {

class SerialPort {
public:
    enum class Read { data, quiet, hang_up };
    enum class Open { ok, in_use, failed };

    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // in_use when another program holds the port; failed with a message
    // when it cannot be opened or is no serial port.
    Open open(const std::string& path, std::string* error);
    // Appends what has arrived to *out, waiting at most wait_ms for the
    // first byte. quiet: nothing came; hang_up: the other side is gone.
    Read read_some(std::string* out, int wait_ms);
    // false when the other side is gone.
    bool write_all(const std::string& bytes);

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace fetch
