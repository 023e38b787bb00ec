#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/connections.hpp"
#include "net/listener.hpp"

namespace asio = boost::asio;

namespace net {

// What makes one game server that the page switches on and off: its handlers and its policy.
// Every hook runs inside the server's turn, so starts and stops never interleave.
struct SwitchedServerRow {
    std::string area;                            // log prefix, "[tcode]"
    ConnectionLimits limits = GAME_LIMITS;       // live connections, across runs
    std::function<asio::ip::address()> address;  // where a start binds, read at each start
    OnAccept accept;                             // takes each accepted connection
    // After the listener serves: the server's state says so, and tasks of the run are attached
    // (`attach(turn, task, line)` on the listener). May be empty.
    std::function<void(Listener&, const Listener::Turn&, std::uint64_t run, std::uint16_t port)> started;
    // Before the listener closes: the server's state says it stopped. May be empty.
    std::function<void()> stopping;
    // After it closed; `ran` is false when nothing was running. Lines and page messages go here.
    std::function<void(bool ran)> stopped;
};

// One switched game server: a listener whose starts and stops take turns, with the shared accept
// loop and a registry of its live connections bounded by the row's limits.
//   start: "{area} server listening on {address}:{port}" or "{area} bind :{port} failed: {error}"
//   (answered "port_in_use: {error}"); a start on the port already served does nothing.
class SwitchedServer {
public:
    explicit SwitchedServer(SwitchedServerRow row);

    asio::awaitable<std::optional<std::string>> enable(std::uint16_t port);
    asio::awaitable<void> disable();
    // A stop whose end is told through `stopped` in place of the row's.
    asio::awaitable<void> disable(const std::function<void(bool ran)>& stopped);

    bool current(std::uint64_t run) const { return listener_.current(run); }
    std::optional<std::uint16_t> local_port() const { return listener_.local_port(); }
    const ConnectionRegistry& connections() const { return listener_.connections(); }

private:
    asio::awaitable<void> stop_in_turn(const Listener::Turn& turn, const std::function<void(bool)>& stopped);

    const SwitchedServerRow row_;
    Listener listener_;
};

}  // namespace net
