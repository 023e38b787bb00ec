#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/websocket.hpp"

// The browser link on "/game-link": its session and the dispatch of the page's messages. What
// the servers send to the page goes through the page module (page/sink.hpp); the session keeps
// that module's link record (page/link_record.hpp) at its connect and close.
namespace proxy_buttplug {

// A game server that the page switches on and off, as the dispatch sees it: its message types,
// its default port, start on a port (nullopt on success, else the error text) and stop (whatever
// it sends the page comes before the status reply).
struct GameServer {
    std::string_view enable_type;
    std::string_view disable_type;
    std::string_view status_type;
    std::uint16_t default_port;
    boost::asio::awaitable<std::optional<std::string>> (*enable)(std::uint16_t);
    boost::asio::awaitable<void> (*disable)();
};

// The servers the dispatch switches. The start-up code fills the table before the bridge serves;
// until then the switching messages count as unknown types.
void set_game_servers(std::vector<GameServer> servers);

// The Buttplug server's row, for the start-up code's table.
GameServer buttplug_game_server();

// Runs one browser link from its connect to its close.
boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<net::WebSocket> socket);

// Carries out one message from the page and sends its status reply, if it has one.
boost::asio::awaitable<void> handle_browser_msg(nlohmann::json message);

// The port of an enable message: the low 16 bits of a non-negative integer "port",
// otherwise the default.
std::uint16_t requested_port(const nlohmann::json& message, std::uint16_t default_port);

}  // namespace proxy_buttplug
