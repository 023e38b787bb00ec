#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/websocket.hpp"

// The browser link on "/game-link" and the sink of every message to the page.
namespace proxy_buttplug {

// Runs one browser link from its connect to its close.
boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<net::WebSocket> socket);

// Sends one message to the current browser link; dropped when none is connected.
// Never waits: the state lock is an ordinary mutex held for one queue operation.
void forward_to_browser(nlohmann::json message);

}  // namespace proxy_buttplug
