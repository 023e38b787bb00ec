#include "net/switched_server.hpp"

#include "log/logger.hpp"

namespace net {

SwitchedServer::SwitchedServer(SwitchedServerRow row) : row_(std::move(row)), listener_(row_.area, row_.limits) {}

asio::awaitable<void> SwitchedServer::stop_in_turn(const Listener::Turn& turn,
                                                   const std::function<void(bool)>& stopped) {
    if (row_.stopping) row_.stopping();
    // The listener is closed and the run's tasks have ended when this returns; connections
    // accepted before run on their own strands until their peers close them.
    const bool ran = co_await listener_.stop(turn);
    if (stopped) stopped(ran);
}

asio::awaitable<std::optional<std::string>> SwitchedServer::enable(std::uint16_t port) {
    // One start or stop at a time: two links enabling at once find each other's server.
    auto turn = co_await listener_.turn();
    if (listener_.running_on(turn, port)) co_return std::nullopt;  // no line, no restart
    co_await stop_in_turn(turn, row_.stopped);

    const asio::ip::address address = row_.address();
    if (auto error = listener_.bind(turn, address, port)) {
        logger::write_line(row_.area + " bind :" + std::to_string(port) + " failed: " + *error);
        co_return "port_in_use: " + *error;
    }
    // The address as requested: a request for port 0 shows 0, not the port the system chose.
    logger::write_line(row_.area + " server listening on " + address.to_string() + ":" + std::to_string(port));
    // Failure policy: accepting never gives up (the shared loop pauses after a failed accept and
    // bounds its lines); a connection whose task fails ends alone with its line.
    const std::uint64_t run = listener_.serve(turn, row_.accept);
    if (row_.started) row_.started(listener_, turn, run, port);
    co_return std::nullopt;
}

asio::awaitable<void> SwitchedServer::disable() { co_await disable(row_.stopped); }

asio::awaitable<void> SwitchedServer::disable(const std::function<void(bool ran)>& stopped) {
    auto turn = co_await listener_.turn();
    co_await stop_in_turn(turn, stopped);
}

}  // namespace net
