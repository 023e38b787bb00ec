#include "proxy_handy_emu/server.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/body.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/switched_server.hpp"
#include "page/sink.hpp"
#include "proxy_handy_emu/handlers.hpp"
#include "proxy_handy_emu/state.hpp"

namespace proxy_handy_emu {

using tcp = asio::ip::tcp;

HandyRecord& STATE() {
    static HandyRecord& rec = *new HandyRecord();  // never destroyed: run-time threads outlive main
    return rec;
}

namespace {

// The server. Connections accepted earlier run on their own strands and go on until their peers
// close them. A stop of a server that was not running writes no line and sends no message; mode,
// slide limits and port stay as they are.
net::SwitchedServer& server() {
    static net::SwitchedServer& s = *new net::SwitchedServer({
        .area = "[handy-emu]",
        .address =
            [] {
                return asio::ip::address(config::lan_mode() ? asio::ip::address_v4::any()
                                                            : asio::ip::address_v4::loopback());
            },
        .accept =
            [] {
                net::ServeOptions options;
                options.body_limit = net::JSON_BODY_LIMIT;  // larger bodies: 413 from the text-body reader
                options.area = "[handy-emu]";               // "[handy-emu] connection failed: " when a handler fails
                // A game's lines are a few a second; a peer that sends requests as fast as it likes on
                // one connection gets 100 lines at once and 200 a second, then counts (net::LineBudget).
                options.line_burst = 100;
                options.lines_per_second = 200;
                return net::http_connections(router(), options);
            }(),
        .started =
            [](net::Listener&, const net::Listener::Turn&, std::uint64_t, std::uint16_t port) {
                auto& rec = STATE();
                std::lock_guard lock(rec.mutex);
                rec.state.port = port;
                rec.state.running = true;
            },
        .stopping =
            [] {
                auto& rec = STATE();
                std::lock_guard lock(rec.mutex);
                rec.state.running = false;
                rec.state.hamp_running = false;
                rec.state.velocity = 0;
            },
        .stopped =
            [](bool ran) {
                if (!ran) return;
                logger::write_line("[handy-emu] server stopped");
                page::forward_to_browser(stop_message());
            },
    });  // never destroyed
    return s;
}

}  // namespace

asio::awaitable<std::optional<std::string>> enable(std::uint16_t port) { co_return co_await server().enable(port); }

asio::awaitable<void> disable() { co_await server().disable(); }

asio::awaitable<void> force_stop() { co_await stop_motion(); }

}  // namespace proxy_handy_emu

namespace proxy_handy_emu::testing {

std::optional<std::uint16_t> listening_port() { return server().local_port(); }

}  // namespace proxy_handy_emu::testing
