#include "proxy_buttplug/link.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logger.hpp"
#include "net/channel.hpp"
#include "net/task.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_tcode/server.hpp"

namespace proxy_buttplug {

using nlohmann::json;

namespace {

// Sends the link's texts in order, one text frame each. Ends when the channel is closed and
// drained (the link was replaced or closed) or silently when a send fails; no close frame.
asio::awaitable<void> link_writer(std::shared_ptr<net::WebSocket> ws, net::Receiver<std::string> rx) {
    for (;;) {
        auto text = co_await rx.recv();
        if (!text) co_return;
        if (!co_await ws->write_text(*text)) co_return;
    }
}

// The three game servers the page switches, behind one shape: start on a port (nullopt on
// success, else the error text) and stop (whatever it sends the page comes before the reply).
struct GameServer {
    std::string_view enable_type;
    std::string_view disable_type;
    std::string_view status_type;
    std::uint16_t default_port;
    asio::awaitable<std::optional<std::string>> (*enable)(std::uint16_t);
    asio::awaitable<void> (*disable)();
};

const std::array<GameServer, 3>& game_servers() {
    static const std::array<GameServer, 3> servers{{
        {"enable", "disable", "server-status", 12345, enable_server_internal, disable_server_internal},
        {"handy-emu-enable", "handy-emu-disable", "handy-emu-status", 8090, proxy_handy_emu::enable,
         proxy_handy_emu::disable},
        {"tcode-enable", "tcode-disable", "tcode-status", 12500, proxy_tcode::enable, proxy_tcode::disable},
    }};
    return servers;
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

void forward_to_browser(json message) {
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    // No current link: dropped without being written as text. A gone writer drops the text.
    if (!shared.state.browser_tx) return;
    shared.state.browser_tx->send(compact(message));
}

asio::awaitable<void> handle_browser_msg(json message) {
    const std::string type = message_type(message);

    for (const auto& server : game_servers()) {
        if (type == server.enable_type) {
            const auto port = requested_port(message, server.default_port);
            const auto error = co_await server.enable(port);
            forward_to_browser(json{{"error", error ? json(*error) : json(nullptr)},
                                    {"listening", !error},
                                    {"port", port},
                                    {"type", server.status_type}});
            co_return;
        }
        if (type == server.disable_type) {
            co_await server.disable();
            forward_to_browser(json{{"listening", false}, {"port", 0}, {"type", server.status_type}});
            co_return;
        }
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
    auto [tx, rx] = net::make_channel<std::string>(ex);

    // Connect: one hold of the lock numbers the link and makes it current; the previous link's
    // sender is dropped here, which lets its writer drain and end.
    std::uint64_t bridge = 0;
    {
        auto& shared = STATE();
        std::lock_guard lock(shared.mutex);
        bridge = ++shared.state.generation;
        shared.state.browser_tx = std::move(tx);
    }
    logger::write_line("[buttplug] browser /game-link connected (bridge " + std::to_string(bridge) + ")");
    net::Task writer =
        net::spawn(ex, link_writer(ws, std::move(rx)), net::log_failure("[buttplug] browser /game-link writer failed: "));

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

    // Close. A replaced link leaves everything to the current one.
    std::optional<net::Sender<std::string>> own;
    bool current = false;
    {
        auto& shared = STATE();
        std::lock_guard lock(shared.mutex);
        current = shared.state.generation == bridge;
        if (current && shared.state.browser_tx) own = *shared.state.browser_tx;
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
    std::function<void(json)> to_own_link = [&own](json m) {
        if (own) own->send(compact(m));
    };
    co_await stop_server(std::move(to_own_link));
    own.reset();
    {
        auto& shared = STATE();
        std::lock_guard lock(shared.mutex);
        if (shared.state.generation == bridge) {
            shared.state.browser_tx.reset();
            shared.state.devices.clear();
            shared.state.next_device_index = 0;
        }
    }
    writer.abort();
}

}  // namespace proxy_buttplug
