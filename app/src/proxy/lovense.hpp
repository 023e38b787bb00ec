#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http.hpp"

// The Lovense local API emulator and the pending Lovense queue.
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

// The one path of every Lovense intensity: notes it with the dead-man governor (clamped to
// 0..100) and sends {"action":"vibrate","intensity":n,"lovense":true} to the live Quest session,
// or queues it for "/lovense-poll". Never suspends, never fails. The session's writer may send it
// before forward returns, so the caller holds no lock (the session takes the registry's, the
// poll queue's and the log's). False when the command still waits for the session's writer.
// Its line goes through the budget of the connection that asked, when given.
bool forward(std::int64_t level, net::LineBudget* lines = nullptr);
// Queues for "/lovense-poll" a command (its compact JSON text) that a live session took but
// can no longer deliver to the page, with forward's "queued" line. Never suspends.
void requeue_undelivered(std::string_view command_text);

// A request's query read as a map of decoded texts (a repeated key keeps its last value).
using QueryMap = std::map<std::string, std::string>;
QueryMap query_map(std::string_view query);

// The Lovense level (0..20 scale, unchecked) of a GET request: "v", else "V", else 0.
std::int64_t parse_v(const QueryMap& query);

// Reads an action list such as "Vibrate:10,Rotate:5": (hit, intensity), the intensity not clamped.
std::pair<bool, std::int64_t> parse_game_mode_action(std::string_view action);

// The toy list answer's body; the toy map is carried as a JSON string.
nlohmann::json lovense_toys_payload();

// Commands waiting for "/lovense-poll": at most 11, oldest first, the oldest dropped to make room.
struct PendingLovense {
    std::mutex mutex;
    std::deque<nlohmann::json> commands;
};
PendingLovense& PENDING_LOVENSE();

// round(level / 20 * 100), half away from zero, saturated to the 64-bit range.
std::int64_t lovense_scale(std::int64_t level);

}  // namespace proxy
