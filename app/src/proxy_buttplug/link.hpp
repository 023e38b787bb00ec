#pragma once
#include <cstdint>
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
// T-Code axis values wait only as the newest value of their axis; every other message arrives,
// in order, unless the page stops reading for so long that its backlog passes 16 MiB, which
// closes the link (see deliver() in link.cpp).
// Must not be called while holding the STATE() lock (it takes it itself).
void forward_to_browser(nlohmann::json message);

// Carries out one message from the page and sends its status reply, if it has one.
boost::asio::awaitable<void> handle_browser_msg(nlohmann::json message);

// The port of an enable message: the low 16 bits of a non-negative integer "port",
// otherwise the default.
std::uint16_t requested_port(const nlohmann::json& message, std::uint16_t default_port);

}  // namespace proxy_buttplug
