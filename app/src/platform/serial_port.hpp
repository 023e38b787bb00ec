#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// A thin termios layer for USB serial boards (and pseudo-terminals, which tests use as boards).
namespace platform {

struct SerialError {
    enum class Kind { TimedOut, Other };
    Kind kind = Kind::Other;
    std::string text;  // a display text such as "Operation timed out" or the OS's message
    bool timed_out() const { return kind == Kind::TimedOut; }
};

// One open serial port: 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control,
// raw bytes, held for exclusive use. DTR and RTS are left as opening the device leaves them.
// Every wait to read, to write or to drain is bounded by the port's time-out. Closing (the
// destructor) discards whatever output is still queued, so it never blocks.
class SerialPort {
public:
    // Opens path and holds it exclusively: the tty's exclusive mode (TIOCEXCL) keeps other
    // processes from opening it, and an exclusive flock() makes the open fail while another
    // holder of such a lock (this helper included) has the port.
    static std::variant<SerialPort, SerialError> open(const std::string& path, std::chrono::milliseconds timeout);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    const std::string& path() const { return path_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // Never fails today; the result keeps the call sites honest about ignoring it.
    std::optional<SerialError> set_timeout(std::chrono::milliseconds timeout);

    // Up to n bytes: a count (0 when the other end has gone) or an error; waiting longer than
    // the time-out gives an error of kind TimedOut.
    std::variant<std::size_t, SerialError> read(char* buf, std::size_t n);
    // The whole buffer, or an error (TimedOut when the port takes no byte within the time-out).
    std::optional<SerialError> write_all(std::string_view bytes);
    // Waits until the output queue has drained, for at most the time-out.
    std::optional<SerialError> flush();

    // The same two with a bound on the whole call as well: a line that takes no byte (or
    // drains nothing) within the time-out still fails then, and one that keeps taking bytes
    // too slowly fails at the deadline, with a TimedOut error too. Bytes written before the
    // failure stay written.
    using Deadline = std::chrono::steady_clock::time_point;
    std::optional<SerialError> write_all(std::string_view bytes, Deadline deadline);
    std::optional<SerialError> flush(Deadline deadline);

    // Drops whatever output is still queued on the port, unsent.
    void discard_output();

private:
    SerialPort(int fd, std::string path, std::chrono::milliseconds timeout)
        : fd_(fd), path_(std::move(path)), timeout_(timeout) {}
    void close_fd();

    int fd_ = -1;
    std::string path_;
    std::chrono::milliseconds timeout_;
};

}  // namespace platform
