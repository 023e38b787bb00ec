#include "proxy_handy_emu/server.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"
#include "logger.hpp"
#include "net/body.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "proxy_buttplug/link.hpp"
#include "proxy_handy_emu/handlers.hpp"
#include "proxy_handy_emu/state.hpp"

namespace proxy_handy_emu {

using tcp = asio::ip::tcp;

HandyRecord& STATE() {
    static HandyRecord& rec = *new HandyRecord();  // never destroyed: run-time threads outlive main
    return rec;
}

namespace {

// The serve task. Failure policy: when accepting cannot go on the task ends without a line and
// the state keeps `running` until the next disable.
asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener, net::Handler handler) {
    net::ServeOptions options;
    options.body_limit = net::JSON_BODY_LIMIT;  // larger bodies: 413 from the text-body reader
    co_await net::serve_http(std::move(listener), std::move(handler), options);
}

// Closes the listener on the serve task's strand (where its accept runs) and waits until it is
// closed, so the port is free when this returns. Connections accepted earlier run on their own
// strands and go on until their peers close them.
asio::awaitable<void> stop_serving(ServeTask served) {
    co_await asio::co_spawn(
        served.executor,
        [](std::shared_ptr<tcp::acceptor> listener) -> asio::awaitable<void> {
            boost::system::error_code ignored;
            listener->close(ignored);
            co_return;
        }(served.listener),
        asio::use_awaitable);
    served.task.abort();
}

}  // namespace

asio::awaitable<std::optional<std::string>> enable(std::uint16_t port) {
    const bool already = [&] {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        return rec.state.running && rec.state.port == port;
    }();
    if (already) co_return std::nullopt;

    co_await disable();

    const auto address = config::lan_mode() ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
    auto bound = net::bind_tcp(address, port);
    if (auto* err = std::get_if<std::string>(&bound)) {
        logger::write_line("[handy-emu] bind :" + std::to_string(port) + " failed: " + *err);
        co_return "port_in_use: " + *err;
    }
    logger::write_line("[handy-emu] server listening on " + address.to_string() + ":" + std::to_string(port));

    auto listener = std::make_shared<tcp::acceptor>(std::move(std::get<tcp::acceptor>(bound)));
    boost::system::error_code ec;
    const auto local_port = listener->local_endpoint(ec).port();
    asio::any_io_executor strand = net::new_strand();
    ServeTask served{net::spawn(strand, serve(listener, router())), listener, strand, local_port};

    // Two enables running side by side (two links) could both get here; the later one keeps its
    // server and the earlier one's is stopped, so no listener is left running that nothing can stop.
    std::optional<ServeTask> replaced;
    {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        replaced = std::exchange(rec.state.server_task, std::move(served));
        rec.state.port = port;
        rec.state.running = true;
    }
    if (replaced) {
        co_await stop_serving(std::move(*replaced));
        logger::write_line("[handy-emu] server stopped");
    }
    co_return std::nullopt;
}

asio::awaitable<void> disable() {
    std::optional<ServeTask> served;
    {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        rec.state.running = false;
        rec.state.hamp_running = false;
        rec.state.velocity = 0;
        served = std::exchange(rec.state.server_task, std::nullopt);
    }
    // Nothing ran: no line, no message. Mode, slide limits and port stay as they are.
    if (!served) co_return;
    co_await stop_serving(std::move(*served));
    logger::write_line("[handy-emu] server stopped");
    proxy_buttplug::forward_to_browser(stop_message());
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

std::optional<std::uint16_t> listening_port() {
    auto& rec = STATE();
    std::lock_guard lock(rec.mutex);
    if (!rec.state.server_task) return std::nullopt;
    return rec.state.server_task->local_port;
}

}  // namespace proxy_handy_emu::testing
