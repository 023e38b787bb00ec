#include "proxy_buttplug/link.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>

#include "log/logger.hpp"
#include "net/send_queue.hpp"
#include "net/task.hpp"
#include "page/link_record.hpp"
#include "page/sink.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"

namespace proxy_buttplug {

using nlohmann::json;

namespace {

// Bounds on what waits for a page that does not read. The ordered backlog may reach 16 MiB
// (counted as net::SendQueue counts), far beyond what a live page ever holds; past it the link is
// closed.
// In the socket, writes wait once 4 KiB lie unsent, so that a stalled page's backlog of
// positions stays in the outbox, where a newer value replaces an older one, instead of in the
// system's send buffer (about 4 MB on loopback, some 48,000 stale positions). What the page's
// own receive buffer took before the window closed still comes first when it reads again; the
// helper cannot take that back. A page reading normally never has bytes unsent on loopback, so
// the bound costs it nothing.
constexpr std::size_t ORDERED_BACKLOG_LIMIT = 16u * 1024 * 1024;
constexpr std::size_t UNSENT_LIMIT = 4u * 1024;

// Sends the link's texts one text frame each, taking the next only once the previous one is in
// the socket: while a write waits for a slow page, newer positions replace the waiting ones.
// Ends when the outbox is closed and drained (the link was replaced or closed), after an
// overflow, or silently when a send fails; no close frame.
asio::awaitable<void> link_writer(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<net::SendQueue> outbox) {
    co_await net::write_texts(*ws, *outbox);
    outbox->writer_gone();
}

// The table of the servers the page switches, filled by the start-up code.
struct GameServers {
    std::mutex mutex;
    std::vector<GameServer> rows;
};

GameServers& game_servers() {
    static GameServers& g = *new GameServers();  // lives until the process ends, never destroyed
    return g;
}

std::string message_type(const json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("type");
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::uint16_t requested_port(const json& message, std::uint16_t default_port) {
    if (!message.is_object()) return default_port;
    auto it = message.find("port");
    // Only an integer written without fraction or exponent, 0..2^64-1, counts; no range check.
    if (it == message.end() || !it->is_number_unsigned()) return default_port;
    return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFFu);
}

void set_game_servers(std::vector<GameServer> servers) {
    auto& table = game_servers();
    std::lock_guard lock(table.mutex);
    table.rows = std::move(servers);
}

GameServer buttplug_game_server() {
    return {"enable", "disable", "server-status", 12345, enable_server_internal, disable_server_internal};
}

asio::awaitable<void> handle_browser_msg(json message) {
    const std::string type = message_type(message);

    // The row is looked up under the table's lock and copied; the operation runs without it.
    std::optional<GameServer> server;
    bool enable = false;
    {
        auto& table = game_servers();
        std::lock_guard lock(table.mutex);
        for (const auto& row : table.rows) {
            if (type == row.enable_type || type == row.disable_type) {
                server = row;
                enable = type == row.enable_type;
                break;
            }
        }
    }
    if (server && enable) {
        const auto port = requested_port(message, server->default_port);
        const auto error = co_await server->enable(port);
        page::forward_to_browser(json{{"error", error ? json(*error) : json(nullptr)},
                                      {"listening", !error},
                                      {"port", port},
                                      {"type", server->status_type}});
        co_return;
    }
    if (server) {
        co_await server->disable();
        page::forward_to_browser(json{{"listening", false}, {"port", 0}, {"type", server->status_type}});
        co_return;
    }

    if (type == "toy-added") {
        std::string key;
        json descriptor = json::object();
        if (auto it = message.find("backend_key"); it != message.end() && it->is_string()) key = it->get<std::string>();
        if (auto it = message.find("descriptor"); it != message.end()) descriptor = std::move(*it);
        register_device(std::move(key), std::move(descriptor));
        co_return;
    }
    if (type == "toy-removed") {
        auto it = message.find("backend_key");
        if (it == message.end() || !it->is_string()) co_return;  // dropped silently
        unregister_device_by_key(it->get<std::string>());
        co_return;
    }

    logger::write_line("[buttplug] unknown browser msg type: " + type);
}

asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<net::WebSocket> ws) {
    auto ex = ws->get_executor();
    ws->limit_unsent(UNSENT_LIMIT);
    // An overflow is noticed inside the sink, on any thread and under the link record's lock: the
    // close itself runs on the link's strand, where the socket lives. Shutting the socket ends the
    // writer's pending write and the read loop, which then closes the link as usual.
    std::weak_ptr<net::WebSocket> weak_ws = ws;
    auto on_overflow = [weak_ws, ex](std::size_t backlog) {
        asio::post(ex, [weak_ws, backlog] {
            auto socket = weak_ws.lock();
            if (!socket) return;
            logger::write_line("[buttplug] browser /game-link not reading, " + std::to_string(backlog) +
                               " bytes waiting: closing it");
            socket->shutdown();
        });
    };
    auto outbox =
        std::make_shared<net::SendQueue>(ex, ORDERED_BACKLOG_LIMIT, net::Overflow::close, std::move(on_overflow));

    // Connect: one hold of the link record's lock numbers the link and makes it current; the
    // previous link's outbox is closed here, which lets its writer drain and end. The Buttplug
    // registry is not touched (a connect leaves the devices and the games as they are), so its
    // lock is not taken. A message that a sender hands to the sink after this hold reaches this
    // link; one handed over before it went to the previous link or nowhere.
    std::uint64_t bridge = 0;
    {
        auto& link = page::LINK();
        std::lock_guard lock(link.mutex);
        bridge = ++link.state.generation;
        if (link.state.browser_tx) link.state.browser_tx->close();
        link.state.browser_tx = outbox;
    }
    logger::write_line("[buttplug] browser /game-link connected (bridge " + std::to_string(bridge) + ")");
    net::Task writer =
        net::spawn(ex, link_writer(ws, outbox), net::log_failure("[buttplug] browser /game-link writer failed: "));

    // Read loop: one message at a time, in frame order. Unparsable text and non-text frames are
    // dropped silently; a read error or the peer's close ends the link.
    for (;;) {
        auto frame = co_await ws->read();
        if (!frame) break;
        if (!frame->text) continue;
        auto value = parse_frame(frame->data);
        if (!value) continue;
        co_await handle_browser_msg(std::move(*value));
    }

    // Close. A replaced link leaves everything to the current one. The look needs the link
    // record only.
    bool current = false;
    {
        auto& link = page::LINK();
        std::lock_guard lock(link.mutex);
        current = link.state.generation == bridge;
    }
    if (!current) {
        logger::write_line("[buttplug] stale /game-link bridge " + std::to_string(bridge) +
                           " closed, newer one still active");
        writer.abort();
        co_return;
    }

    logger::write_line("[buttplug] browser /game-link disconnected, shutting server down");
    // The server's stop message goes to this closing link's own channel, never to a link that
    // connected in the meantime.
    std::function<void(json)> to_own_link = [&outbox](json m) { page::deliver(*outbox, m); };
    co_await stop_server(std::move(to_own_link));
    // The second look and what it decides stay one step, as when one lock guarded both records:
    // the registry's lock is taken first and held while the link record is looked at and cleared
    // and then the devices are cleared (lock order: STATE, then page::LINK; see state.hpp). A link
    // that connects meanwhile takes only the link record's lock: either it comes first, and this
    // close sees a newer number and leaves its outbox and the devices alone, or it comes after,
    // and then any device that its page registers waits for the registry's lock until this
    // link's devices are gone, so it is never cleared with them.
    {
        auto& shared = STATE();
        std::lock_guard registry_lock(shared.mutex);
        bool still_current = false;
        {
            auto& link = page::LINK();
            std::lock_guard link_lock(link.mutex);
            still_current = link.state.generation == bridge;
            if (still_current) {
                if (link.state.browser_tx) link.state.browser_tx->close();
                link.state.browser_tx.reset();
            }
        }
        if (still_current) {
            shared.state.devices.clear();
            shared.state.next_device_index = 0;
        }
    }
    writer.abort();
}

}  // namespace proxy_buttplug
