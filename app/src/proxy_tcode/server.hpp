#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "proxy_tcode/protocol.hpp"

// The T-Code TCP server with its coalescer, started and stopped by the page over the browser link.
namespace proxy_tcode {

// Starts the server on the port (0.0.0.0 in LAN mode); nullopt on success, else the error text.
boost::asio::awaitable<std::optional<std::string>> enable(std::uint16_t port);
// Stops the listener and the coalescer; always logs "[tcode] server stopped" and sends the stop
// message. Connected clients stay connected.
boost::asio::awaitable<void> disable();

struct TCodeState {
    std::map<std::string, Pending> pending;  // newest value per axis, shared by all clients (<= 26 entries)
    // The accept task, the coalescer and the listener belong to the server's net::Listener
    // (server.cpp), which numbers the runs: a coalescer serves only the run that started it.
    std::uint16_t port = 0;  // as requested
    bool running = false;
    std::size_t clients = 0;  // client tasks still running (they outlive a stop)
};

struct SharedTCodeState {
    std::mutex mutex;  // short updates only; never held across a wait
    TCodeState state;
};

// The process-wide server state.
SharedTCodeState& STATE();

// The coalescer's period.
inline constexpr std::chrono::milliseconds COALESCER_TICK{20};

// The tasks: enable starts the accept loop and the coalescer of its run; each accepted
// connection gets one handle_client.
boost::asio::awaitable<void> handle_client(boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> coalescer_tick(std::uint64_t run);

// Carries out one token: stores an axis value, or sends the stop and drops every pending value.
void process_token(std::string_view token);

}  // namespace proxy_tcode

// Internal: exposed for tests and benchmarks only.
namespace proxy_tcode::testing {

// Called at the start of every coalescer tick, before it takes the pending values.
void set_tick_observer(std::function<void()> observer);

// The port the running listener is bound to, or nothing when stopped.
std::optional<std::uint16_t> bound_port();

}  // namespace proxy_tcode::testing
