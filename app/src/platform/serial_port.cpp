#include "platform/serial_port.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;

SerialError os_error(int err) { return {SerialError::Kind::Other, std::system_category().message(err)}; }
SerialError timed_out() { return {SerialError::Kind::TimedOut, "Operation timed out"}; }

int poll_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd until the deadline: the revents, 0 on time-out, -1 with errno.
int wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, poll_ms(deadline));
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

std::optional<SerialError> configure(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return os_error(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return os_error(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return os_error(errno);
    return std::nullopt;
}
}  // namespace

std::variant<SerialPort, SerialError> SerialPort::open(const std::string& path, std::chrono::milliseconds timeout) {
    // The system reads a path up to its first NUL byte: a path with one inside names no file
    // (it would open a shorter path and be kept under the longer name).
    if (path.find('\0') != std::string::npos) return os_error(EINVAL);
    // Non-blocking so that neither the open nor any later call waits for carrier or data;
    // the waits are the poll() calls below, each bounded by the time-out.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    if (!::isatty(fd)) {
        ::close(fd);
        return os_error(ENOTTY);
    }
    // The lock first: a failed attempt must not leave the tty's exclusive flag behind on a
    // port that somebody else holds.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return os_error(err);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    SerialPort port(fd, path, timeout);
    if (auto err = configure(fd)) return *err;  // the port's destructor closes fd
    return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), timeout_(other.timeout_) {
    other.fd_ = -1;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        close_fd();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        timeout_ = other.timeout_;
        other.fd_ = -1;
    }
    return *this;
}

SerialPort::~SerialPort() { close_fd(); }

void SerialPort::close_fd() {
    if (fd_ < 0) return;
    // Output still queued (a stalled line) is discarded so that close() does not wait for it
    // to drain; what has left the queue is not touched. The exclusive flag is cleared for the
    // next opener (it would outlive us while any other descriptor of the tty stays open).
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) ::tcflush(fd_, TCOFLUSH);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

std::optional<SerialError> SerialPort::set_timeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout;
    return std::nullopt;
}

std::variant<std::size_t, SerialError> SerialPort::read(char* buf, std::size_t n) {
    auto deadline = Clock::now() + timeout_;
    for (;;) {
        int ev = wait_for(fd_, POLLIN, deadline);
        if (ev < 0) return os_error(errno);
        if (ev == 0) return timed_out();
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR || errno == EAGAIN) {
            if (Clock::now() >= deadline) return timed_out();
            continue;
        }
        return os_error(errno);
    }
}

std::optional<SerialError> SerialPort::write_all(std::string_view bytes) { return write_all(bytes, Deadline::max()); }

std::optional<SerialError> SerialPort::write_all(std::string_view bytes, Deadline deadline) {
    // The time-out bounds each wait for room, as a blocking write with a time-out would; the
    // deadline bounds them all together.
    while (!bytes.empty()) {
        if (Clock::now() >= deadline) return timed_out();
        ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN) return os_error(errno);
        int ev = wait_for(fd_, POLLOUT, std::min(Clock::now() + timeout_, deadline));
        if (ev < 0) return os_error(errno);
        if (ev == 0) return timed_out();
        if (ev & (POLLERR | POLLNVAL)) return os_error(EIO);
    }
    return std::nullopt;
}

void SerialPort::discard_output() { ::tcflush(fd_, TCOFLUSH); }

std::optional<SerialError> SerialPort::flush() { return flush(Clock::now() + timeout_); }

std::optional<SerialError> SerialPort::flush(Deadline deadline) {
    // tcdrain() would wait without bound on a stalled line: poll the output queue instead.
    // The time-out runs from the last time the queue shrank.
    auto progress_by = Clock::now() + timeout_;
    int last = -1;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return os_error(errno);
        if (queued <= 0) return std::nullopt;
        auto now = Clock::now();
        if (last >= 0 && queued < last) progress_by = now + timeout_;
        last = queued;
        if (now >= std::min(progress_by, deadline)) return timed_out();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace platform
