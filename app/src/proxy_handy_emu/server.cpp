#include "proxy_handy_emu/server.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "config.hpp"
#include "logger.hpp"
#include "net/body.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "proxy_buttplug/page_sink.hpp"
#include "proxy_handy_emu/handlers.hpp"
#include "proxy_handy_emu/state.hpp"

namespace proxy_handy_emu {

using tcp = asio::ip::tcp;

HandyRecord& STATE() {
    static HandyRecord& rec = *new HandyRecord();  // never destroyed: run-time threads outlive main
    return rec;
}

namespace {

// The server's listener: its starts and stops take turns, and its accept loop is the shared one.
net::Listener& life() {
    static net::Listener& listener = *new net::Listener("[handy-emu]");  // never destroyed
    return listener;
}

// The stop within a turn. Connections accepted earlier run on their own strands and go on until
// their peers close them.
asio::awaitable<void> stop_in_turn(const net::Listener::Turn& turn) {
    {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        rec.state.running = false;
        rec.state.hamp_running = false;
        rec.state.velocity = 0;
    }
    // Nothing ran: no line, no message. Mode, slide limits and port stay as they are.
    const bool ran = co_await life().stop(turn);
    if (!ran) co_return;
    logger::write_line("[handy-emu] server stopped");
    proxy_buttplug::forward_to_browser(stop_message());
}

}  // namespace

asio::awaitable<std::optional<std::string>> enable(std::uint16_t port) {
    // One start or stop at a time: two links enabling at once find each other's server.
    auto turn = co_await life().turn();
    if (life().running_on(turn, port)) co_return std::nullopt;
    co_await stop_in_turn(turn);

    const auto address = config::lan_mode() ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
    if (auto err = life().bind(turn, address, port)) {
        logger::write_line("[handy-emu] bind :" + std::to_string(port) + " failed: " + *err);
        co_return "port_in_use: " + *err;
    }
    logger::write_line("[handy-emu] server listening on " + address.to_string() + ":" + std::to_string(port));

    // Failure policy: accepting never gives up (the shared loop pauses after a failed accept); a
    // connection whose handler fails ends alone with a "[handy-emu] connection failed: " line.
    net::ServeOptions options;
    options.body_limit = net::JSON_BODY_LIMIT;  // larger bodies: 413 from the text-body reader
    options.area = "[handy-emu]";
    // A game's lines are a few a second; a peer that sends requests as fast as it likes on one
    // connection gets 100 lines at once and 200 a second, then counts (see net::LineBudget).
    options.line_burst = 100;
    options.lines_per_second = 200;
    life().serve(turn, net::http_connections(router(), options));
    {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        rec.state.port = port;
        rec.state.running = true;
    }
    co_return std::nullopt;
}

asio::awaitable<void> disable() {
    auto turn = co_await life().turn();
    co_await stop_in_turn(turn);
}

asio::awaitable<void> force_stop() {
    // Test and clear under one hold, so two stops at the same moment send one message.
    const bool was_moving = [] {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        const bool moving = rec.state.hamp_running || rec.state.velocity != 0;
        rec.state.hamp_running = false;
        rec.state.velocity = 0;
        return moving;
    }();
    if (was_moving) proxy_buttplug::forward_to_browser(stop_message());
    co_return;
}

}  // namespace proxy_handy_emu

namespace proxy_handy_emu::testing {

std::optional<std::uint16_t> listening_port() { return life().local_port(); }

}  // namespace proxy_handy_emu::testing
