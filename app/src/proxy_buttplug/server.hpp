#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "net/line_budget.hpp"

// The Buttplug server for games: message versions 0 to 3, started and stopped by the page.
namespace proxy_buttplug {

// Starts the server on the port (0.0.0.0 in LAN mode) or leaves one already running on that
// port alone. nullopt on success, else "port_in_use: {}".
boost::asio::awaitable<std::optional<std::string>> enable_server_internal(std::uint16_t port);
// Stops the server if one runs; sends the page StopAllDevices through the sink then.
boost::asio::awaitable<void> disable_server_internal();
// The stop with its page message handed to `sink` instead of the current link.
boost::asio::awaitable<void> stop_server(std::function<void(nlohmann::json)> sink);

// One game connection, from its WebSocket handshake to its end.
boost::asio::awaitable<void> handle_game_tcp(boost::asio::ip::tcp::socket stream);
// Handles one envelope of connection `connection`; its page message and reply are queued on return
// (the page's writer may have sent the message already), its log lines go through `lines`. The
// caller holds no lock.
void process_game_message(std::uint64_t connection, nlohmann::json message, net::LineBudget& lines);

// Name and body when the message is an object with exactly one key; the body is moved out of the
// message then. Otherwise nullopt, and the message is left as it was.
std::optional<std::pair<std::string, nlohmann::json>> split_envelope(nlohmann::json& message);
nlohmann::json build_server_info(std::uint64_t id, std::uint64_t version);
// Queue one reply frame for a registered connection; dropped otherwise.
void reply_one(std::uint64_t connection, nlohmann::json message);
void reply_many(std::uint64_t connection, std::vector<nlohmann::json> messages);

}  // namespace proxy_buttplug

namespace proxy_buttplug::testing {
// The port the running listener was given by the system (0 when stopped).
std::uint16_t listening_port();
// What the first-message record holds: connections with an entry, names, and their bytes.
struct FirstsRecord {
    std::size_t connections = 0;
    std::size_t names = 0;
    std::size_t name_bytes = 0;
};
FirstsRecord firsts_record();
// The largest counted backlog of answers waiting for a registered game, in bytes.
std::size_t largest_game_backlog();
// Empties the first-message record (tests start each case from a process that has seen no game).
void forget_firsts();
}  // namespace proxy_buttplug::testing
