#pragma once
// A fake Quest headset: a blocking TCP listener on a loopback address (IPv4 or IPv6) that
// speaks the relay's length-prefixed frames.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

class FakeHeadset {
public:
    // Listens on address:port (0 = any free port). Throws when the bind fails.
    explicit FakeHeadset(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~FakeHeadset();
    FakeHeadset(const FakeHeadset&) = delete;
    FakeHeadset& operator=(const FakeHeadset&) = delete;

    std::uint16_t port() const { return port_; }

    // Takes the next connection and makes it the current one; false when none came in time.
    bool accept(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Makes the i-th accepted connection (from 0) the current one; the calls below use it.
    void select(std::size_t i) { current_ = i; }
    void send_raw(std::string_view bytes);
    // The 4-byte little-endian length, then the payload.
    void send_frame(std::string_view payload);
    // Exactly n bytes, or nullopt on a time-out or the end of the stream.
    std::optional<std::string> read_exact(std::size_t n,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // One length-prefixed frame's payload.
    std::optional<std::string> read_frame(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when the relay shut down its sending direction (the end of the stream) in time.
    bool wait_eof(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Closes the current connection.
    void close_connection();

private:
    int fd() const { return current_ < conns_.size() ? conns_[current_] : -1; }
    int listen_fd_ = -1;
    std::vector<int> conns_;
    std::size_t current_ = 0;
    std::uint16_t port_ = 0;
};

// A port that is free on each of the given loopback addresses, for tests that put several fake
// headsets on one port. It stays bound (not listening) on 127.0.0.1 while the object lives, so
// no other server of a parallel test takes 127.0.0.1 on it.
class ReservedPort {
public:
    explicit ReservedPort(const std::vector<std::string>& addresses);
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace fakes
