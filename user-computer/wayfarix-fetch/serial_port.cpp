#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fetch {

SerialPort::~SerialPort()
{
    if (fd_ >= 0)
        close(fd_);
}

namespace {

std::string in_use_text(const std::string& path)
{
    return path + " is in use by another program (another wayfarix-fetch, a terminal or a cat): "
                  "close it, then try again";
}

}  // namespace

SerialPort::Open SerialPort::open(const std::string& path, std::string* error)
{
    // Non-blocking, so that a port waiting for a carrier does not hang the
    // open; every read below waits in poll().
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        const int e = errno;
        *error = e == EBUSY ? in_use_text(path) : "cannot open " + path + ": " + std::strerror(e);
        return e == EBUSY ? Open::in_use : Open::failed;
    }
    auto give_up = [&](Open why, const std::string& text) {
        *error = text;
        close(fd_);
        fd_ = -1;
        return why;
    };
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0)
        return give_up(Open::failed, path + " is not a serial port");
    // The lock keeps out every program that asks for it (another
    // wayfarix-fetch, minicom, picocom); TIOCEXCL makes the terminal refuse
    // any further open (EBUSY) to programs that do not ask.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
        return give_up(Open::in_use, in_use_text(path));
    ioctl(fd_, TIOCEXCL);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0)
        return give_up(Open::failed, "cannot set " + path + " to 115200 baud raw: " + std::strerror(errno));
    return Open::ok;
}

SerialPort::Read SerialPort::read_some(std::string* out, int wait_ms)
{
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    // A signal counts as silence, so the caller gets control back and can look at its interrupt
    // flag.
    if (r < 0)
        return errno == EINTR ? Read::quiet : Read::hang_up;
    if (r == 0)
        return Read::quiet;
    if ((p.revents & POLLIN) == 0)
        return Read::hang_up;  // POLLHUP or POLLERR without data
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
        return Read::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return Read::quiet;
    return Read::hang_up;  // end of file or EIO: the link went down
}

bool SerialPort::write_all(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            // The second is allowed for each wait, not for the whole text.
            if (poll(&p, 1, 1000) <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace fetch
