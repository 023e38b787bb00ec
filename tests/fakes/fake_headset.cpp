/*
 * Implements the fake headset's blocking sockets and a port reservation with plain POSIX calls. A
 * shared helper parses an IPv4 or IPv6 literal, binds a socket, optionally listens, and reports
 * the port the kernel chose. FakeHeadset keeps every accepted connection in a list with a current
 * index: accept, select and close_connection move or clear that index, and every send and read
 * goes through fd() on the current entry. Frames are a 4-byte little-endian length followed by the
 * payload; send_frame builds them and read_frame parses them on top of read_exact.
 */
#include "fakes/fake_headset.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace fakes {

namespace {

// address is an IPv4 or IPv6 literal (loopback only in tests).
int bind_listen(const std::string& address, std::uint16_t port, bool listen_too, std::uint16_t* bound_port) {
    sockaddr_storage ss{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // The literal is tried as IPv4 first, then as IPv6; size records which sockaddr form was
    // filled, so bind and getsockname get the matching length.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // IPV6_V6ONLY makes an IPv6 socket bind only on IPv6, so it does not also claim the port on
    // IPv4 addresses.
    if (ss.ss_family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), size) != 0 || (listen_too && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    // getsockname reads the port back; with port 0 this is the ephemeral port the kernel assigned.
    socklen_t len = size;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (bound_port) *bound_port = ntohs(ss.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    return fd;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // Any result but a positive count (0 on time-out, -1 on error) counts as not readable; POLLIN
    // also fires at the end of the stream, so the caller's recv then sees 0.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

FakeHeadset::FakeHeadset(const std::string& address, std::uint16_t port) {
    listen_fd_ = bind_listen(address, port, true, &port_);
    if (listen_fd_ < 0)
        throw std::runtime_error("fake headset cannot listen on " + address + ":" + std::to_string(port));
}

FakeHeadset::~FakeHeadset() {
    for (int c : conns_)
        if (c >= 0) ::close(c);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool FakeHeadset::accept(std::chrono::milliseconds timeout) {
    if (!wait_readable(listen_fd_, timeout)) return false;
    // Each new connection becomes current at index size-1, and earlier ones stay open for select.
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns_.push_back(c);
    current_ = conns_.size() - 1;
    return true;
}

void FakeHeadset::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Partial
        // sends loop on the rest. With no current connection fd() is -1, the send fails, and this
        // throws.
        auto n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            throw std::runtime_error("fake headset: send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FakeHeadset::send_frame(std::string_view payload) {
    // The length is cut to 32 bits and written low byte first, so a 300-byte payload is prefixed
    // 0x2C 0x01 0x00 0x00.
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                      static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    frame.append(payload);
    send_raw(frame);
}

std::optional<std::string> FakeHeadset::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    // One deadline covers all recv calls, and each recv asks only for what is still missing, so
    // bytes of a following frame stay in the socket.
    auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buf(64 * 1024);
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // On a time-out or the end of the stream, bytes already read are discarded.
        if (left.count() <= 0 || !wait_readable(fd(), left)) return std::nullopt;
        auto got = ::recv(fd(), buf.data(), std::min(buf.size(), n - out.size()), 0);
        if (got <= 0) return std::nullopt;
        out.append(buf.data(), static_cast<std::size_t>(got));
    }
    return out;
}

std::optional<std::string> FakeHeadset::read_frame(std::chrono::milliseconds timeout) {
    auto head = read_exact(4, timeout);
    if (!head) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(head->data());
    // b[3] is widened before the 24-bit shift so a high byte above 0x7F cannot overflow int; 2C 01
    // 00 00 gives 300.
    const std::size_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::size_t>(b[3]) << 24);
    if (n == 0) return std::string();
    // The payload read gets the full timeout again, so one frame may take up to twice the timeout.
    return read_exact(n, timeout);
}

bool FakeHeadset::wait_eof(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Data that is still arriving is read and thrown away. Only recv returning 0, or a reset,
        // counts as the end.
        if (left.count() <= 0 || !wait_readable(fd(), left)) return false;
        auto got = ::recv(fd(), buf, sizeof buf, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

void FakeHeadset::close_connection() {
    // The slot is set to -1 rather than removed, so later connections keep their indices and
    // repeated calls do nothing.
    if (current_ < conns_.size() && conns_[current_] >= 0) {
        ::close(conns_[current_]);
        conns_[current_] = -1;
    }
}

ReservedPort::ReservedPort(const std::vector<std::string>& addresses) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::uint16_t port = 0;
        int reserve = bind_listen("127.0.0.1", 0, false, &port);
        if (reserve < 0) continue;
        bool all = true;
        for (const auto& a : addresses) {
            int fd = bind_listen(a, port, false, nullptr);
            if (fd < 0) {
                all = false;
                break;
            }
            ::close(fd);
        }
        if (all) {
            fd_ = reserve;
            port_ = port;
            return;
        }
        ::close(reserve);
    }
    throw std::runtime_error("no free port on the loopback hosts");
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace fakes
