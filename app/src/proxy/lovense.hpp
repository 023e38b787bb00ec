#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "page/lovense.hpp"

// The Lovense local API emulator. Its levels reach the page through page::forward.
namespace proxy {

asio::awaitable<net::Response> lovense_post(net::Request& req);
asio::awaitable<net::Response> lovense_get_root(net::Request& req);
asio::awaitable<net::Response> lovense_get_toys(net::Request& req);
asio::awaitable<net::Response> lovense_path_vibrate(net::Request& req);
asio::awaitable<net::Response> lovense_path_rotate(net::Request& req);
asio::awaitable<net::Response> lovense_path_pump(net::Request& req);
asio::awaitable<net::Response> lovense_path_stop(net::Request& req);
asio::awaitable<net::Response> lovense_path_function(net::Request& req);
asio::awaitable<net::Response> lovense_path_preset(net::Request& req);
asio::awaitable<net::Response> lovense_fallback(net::Request& req);
// GET "/lovense-poll" on the bridge.
asio::awaitable<net::Response> lovense_poll(net::Request& req);

// A request's query read as a map of decoded texts (a repeated key keeps its last value).
using QueryMap = std::map<std::string, std::string>;
QueryMap query_map(std::string_view query);

// The Lovense level (0..20 scale, unchecked) of a GET request: "v", else "V", else 0.
std::int64_t parse_v(const QueryMap& query);

// Reads an action list such as "Vibrate:10,Rotate:5": (hit, intensity), the intensity not clamped.
std::pair<bool, std::int64_t> parse_game_mode_action(std::string_view action);

// The toy list answer's body; the toy map is carried as a JSON string.
nlohmann::json lovense_toys_payload();

// round(level / 20 * 100), half away from zero, saturated to the 64-bit range.
std::int64_t lovense_scale(std::int64_t level);

}  // namespace proxy
