#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "page/lovense.hpp"  // ACTIVE_WS, which the session fills

// The Quest relay on the bridge's "/" route and the network scan.
namespace proxy {

asio::awaitable<net::Response> ws_or_html(net::Request& req);
asio::awaitable<net::Response> scan_quest(net::Request& req);

// The relay session between the page's WebSocket and the headset at target:23554.
asio::awaitable<void> handle_quest_ws(std::shared_ptr<net::WebSocket> ws, std::optional<std::string> target);

// The headset named by a request target's query: the first piece beginning "ip=", decoded;
// none without such a piece or when it does not decode. An empty value is an empty target.
std::optional<std::string> quest_target(std::string_view request_target);

// The length in a headset frame's 4-byte little-endian head; none for 0 or above 1000000,
// which end the relay.
std::optional<std::uint32_t> headset_frame_length(const std::array<unsigned char, 4>& head);

// The headset's TCP port of the relay and the scan (23554).
std::uint16_t quest_port();

}  // namespace proxy

// Internal: exposed for tests only.
namespace proxy::testing {
// Replaces the Quest port (0 restores 23554). Set it before any session or scan runs.
void set_quest_port(std::uint16_t port);
}  // namespace proxy::testing
