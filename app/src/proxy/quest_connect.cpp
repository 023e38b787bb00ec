#include "proxy/quest_connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "net/await.hpp"
#include "net/runtime.hpp"
#include "net/socket.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::tuple_awaitable;

asio::awaitable<std::optional<std::string>> connect_quest(tcp::socket& socket, const std::string& host,
                                                          std::uint16_t port) {
    // The address parser and the resolver read a name up to its first NUL byte; a name with one
    // inside names no host (it would reach the host named by its beginning).
    if (host.find('\0') != std::string::npos)
        co_return std::string("failed to lookup address information: ") + ::gai_strerror(EAI_NONAME);
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code aec;
    auto literal = asio::ip::make_address(host, aec);
    if (!aec) {
        endpoints.emplace_back(literal, port);
    } else if (!host.empty()) {  // an empty name resolves to nothing (and is never looked up)
        // Host names are resolved on the blocking pool; the platform's resolver gives the error text.
        // Named first: gcc 12 destroys a capturing lambda temporary inside a co_await expression
        // twice, which freed the copied host name twice.
        auto lookup = [host, port]() -> std::pair<std::vector<tcp::endpoint>, std::string> {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            const std::string service = std::to_string(port);
            int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
            if (rc != 0) return {{}, std::string("failed to lookup address information: ") + ::gai_strerror(rc)};
            std::vector<tcp::endpoint> out;
            for (auto* ai = res; ai; ai = ai->ai_next) {
                tcp::endpoint ep;
                if (ai->ai_addrlen <= ep.capacity()) {
                    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
                    ep.resize(ai->ai_addrlen);
                    out.push_back(ep);
                }
            }
            ::freeaddrinfo(res);
            return {std::move(out), {}};
        };
        auto resolved = co_await net::run_blocking(std::move(lookup));
        if (!resolved.second.empty()) co_return resolved.second;
        endpoints = std::move(resolved.first);
    }
    if (endpoints.empty()) co_return std::string("could not resolve to any address");
    std::string last_error;
    for (const auto& ep : endpoints) {
        boost::system::error_code ignored;
        if (socket.is_open()) socket.close(ignored);
        auto [ec] = co_await socket.async_connect(ep, tuple_awaitable);
        if (!ec) co_return std::nullopt;
        last_error = net::os_error_text(ec);
    }
    co_return last_error;
}

}  // namespace proxy
