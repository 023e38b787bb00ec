#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/connections.hpp"
#include "net/http.hpp"
#include "net/socket.hpp"  // bind_tcp, os_error_text, set_nodelay for the servers built on this

namespace asio = boost::asio;

namespace net {

// Per-listener limits; each one is policy stated where the listener is built.
struct ServeOptions {
    std::size_t body_limit = 4 * 1024 * 1024;  // larger bodies: Request::body_overflow
    std::size_t header_limit = 16 * 1024;      // larger headers: 431
    std::chrono::seconds request_timeout{30};  // whole request, header and body, and keep-alive idle
    const char* area = "[http]";               // log prefix of the listener's accept and failure lines (a literal)
    ConnectionLimits limits = GAME_LIMITS;     // live connections, and the descriptors left to others
    // Log lines that one connection's requests may cause (see LineBudget): a burst and a rate;
    // a burst of 0 keeps no budget.
    std::size_t line_burst = 0;
    double lines_per_second = 0;
};

// Accepts connections through the shared accept loop (net/listener.hpp) and serves each on its
// own strand with handler; goes on through failed accepts. Returns once the acceptor is closed.
asio::awaitable<void> serve_http(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler,
                                 ServeOptions options = {});

// The step after an accept of an HTTP listener: serves the connection on its own strand. A
// connection task that fails (a handler threw) writes "{area} connection failed: {text}" and ends
// that connection only.
std::function<void(asio::ip::tcp::socket, ConnectionSlot)> http_connections(Handler handler, ServeOptions options);

// Serves one accepted connection until it closes.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Handler handler, ServeOptions options);

}  // namespace net
