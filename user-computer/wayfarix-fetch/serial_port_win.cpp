// The Win32 back-end of SerialPort: COMn through CreateFile with share mode
// 0 (an exclusive open: a second program gets ERROR_ACCESS_DENIED or
// ERROR_SHARING_VIOLATION), a DCB for 115200 8N1 without flow control, and
// reads that return at once, polled for read_some's wait.
#include <windows.h>

#include <string>

#include "serial_port.h"

namespace fetch {

namespace {

std::string system_text(DWORD code)
{
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, sizeof buf,
                   nullptr);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// "COM5" is opened as "\\.\COM5", the form every port number takes (COM10
// and above need it).
std::string device_path(const std::string& port)
{
    if (port.rfind("\\\\.\\", 0) == 0)
        return port;
    if (port.size() > 3 && (port[0] == 'C' || port[0] == 'c') && (port[1] == 'O' || port[1] == 'o') &&
        (port[2] == 'M' || port[2] == 'm'))
        return "\\\\.\\" + port;
    return port;
}

}  // namespace

// A named mutex per port keeps a second wayfarix-fetch off it also where
// the share mode is not enforced for serial devices (Wine); Windows itself
// refuses the second open.
namespace {
HANDLE g_port_mutex = nullptr;
}  // namespace

SerialPort::~SerialPort()
{
    if (handle_ != nullptr)
        CloseHandle(static_cast<HANDLE>(handle_));
    if (g_port_mutex != nullptr)
        CloseHandle(g_port_mutex);
    g_port_mutex = nullptr;
}

SerialPort::Open SerialPort::open(const std::string& path, std::string* error)
{
    const std::string in_use = path + " is in use by another program (another wayfarix-fetch or a terminal): "
                                      "close it, then try again";
    std::string mutex_name = "Local\\wayfarix-fetch-";
    for (char c : path)
        mutex_name += c == '\\' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    g_port_mutex = CreateMutexA(nullptr, TRUE, mutex_name.c_str());
    if (g_port_mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(g_port_mutex);
        g_port_mutex = nullptr;
        *error = in_use;
        return Open::in_use;
    }
    HANDLE h =
        CreateFileA(device_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
            *error = in_use;
            return Open::in_use;
        }
        *error = "cannot open " + path + ": " + system_text(e);
        return Open::failed;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        CloseHandle(h);
        *error = path + " is not a serial port";
        return Open::failed;
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        *error = "cannot set " + path + " to 115200 baud raw: " + system_text(e);
        return Open::failed;
    }
    handle_ = h;
    return Open::ok;
}

SerialPort::Read SerialPort::read_some(std::string* out, int wait_ms)
{
    HANDLE h = static_cast<HANDLE>(handle_);
    // Each read returns at once with what has arrived; the wait for the
    // first byte is a poll, kPollMs apart (the same on Windows and Wine).
    constexpr DWORD kPollMs = 5;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(h, &t))
        return Read::hang_up;
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD e = GetLastError();
            if (e != ERROR_TIMEOUT && e != ERROR_IO_PENDING)
                return Read::hang_up;
        }
        if (n > 0) {
            out->append(buf, n);
            return Read::data;
        }
        if (GetTickCount64() >= until)
            return Read::quiet;
        Sleep(kPollMs);
    }
}

bool SerialPort::write_all(const std::string& bytes)
{
    HANDLE h = static_cast<HANDLE>(handle_);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace fetch
