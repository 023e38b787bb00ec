/*
 * Finds the local IPv4 address that the system would pick as the source for an outgoing route,
 * unless a replacement lookup has been set. The replacement and its mutex live in function-local
 * statics, so they exist from first use. primary_local_ipv4 copies the replacement while holding
 * the lock and calls it after letting go, so a slow lookup, or one that calls
 * set_local_ipv4_lookup, never runs under the mutex.
 */
#include "platform/local_address.hpp"

#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
std::mutex& lookup_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::optional<boost::asio::ip::address_v4>()>& lookup_override() {
    static std::function<std::optional<boost::asio::ip::address_v4>()> f;
    return f;
}

std::optional<boost::asio::ip::address_v4> system_lookup() {
    // connect() on a UDP socket only selects a route and a source address; no packet leaves.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Without a socket there is no address: the result is an empty optional, not an error.
    if (fd < 0) return std::nullopt;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    std::optional<boost::asio::ip::address_v4> out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // A zero source address means that no local address was chosen, so it counts as none. A
        // failed connect or getsockname also leaves the result empty.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0)
            out = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
    }
    ::close(fd);
    return out;
}
}  // namespace

std::optional<boost::asio::ip::address_v4> primary_local_ipv4() {
    std::function<std::optional<boost::asio::ip::address_v4>()> f;
    {
        std::lock_guard lk(lookup_mutex());
        f = lookup_override();
    }
    return f ? f() : system_lookup();
}

void set_local_ipv4_lookup(std::function<std::optional<boost::asio::ip::address_v4>()> lookup) {
    std::lock_guard lk(lookup_mutex());
    lookup_override() = std::move(lookup);
}

}  // namespace platform
