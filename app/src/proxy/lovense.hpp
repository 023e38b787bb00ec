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
#include "net/send_queue.hpp"
#include "proxy/forward.hpp"

// The Lovense local API emulator, the live Quest session's queue and the pending Lovense queue.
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

// The sending end of a live Quest session's queue: Lovense levels go in coalesced under
// LEVEL_KEY (see net::SendQueue::push_coalesced), beside the headset's frames. Copies share the
// queue; an empty one (default-made) is on no queue.
class PageSender {
public:
    static constexpr const char* LEVEL_KEY = "lovense";
    PageSender() = default;
    explicit PageSender(std::shared_ptr<net::SendQueue> queue) : queue_(std::move(queue)) {}
    // True while the session takes commands (it has not stopped delivering to its page).
    bool receiver_alive() const { return queue_ && queue_->coalescing(); }
    bool same_channel(const PageSender& o) const { return queue_ != nullptr && queue_ == o.queue_; }
    explicit operator bool() const { return queue_ != nullptr; }
    net::SendQueue* operator->() const { return queue_.get(); }

private:
    std::shared_ptr<net::SendQueue> queue_;
};

// The live Quest session (Quest relay): the sender into its queue of Lovense levels, or none.
// The newest registered session holds it; the lock is never held across a wait.
struct ActiveWs {
    std::mutex mutex;
    std::optional<PageSender> sender;
};
ActiveWs& ACTIVE_WS();

// Queues for "/lovense-poll" the levels that a session took but can no longer deliver to its
// page (its page left, or the session closed), oldest first, each with a "queued" line that
// says so, and tells their watches net::Fate::left. Never suspends.
void requeue_undelivered(std::vector<net::SendQueue::Entry> entries);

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
// Drops are counted and told in one line per burst: at the next poll, or a second after the
// first drop of the burst, whichever comes first.
struct PendingLovense {
    std::mutex mutex;
    std::deque<nlohmann::json> commands;
    std::size_t dropped = 0;  // since the last line that told them
};
PendingLovense& PENDING_LOVENSE();

// round(level / 20 * 100), half away from zero, saturated to the 64-bit range.
std::int64_t lovense_scale(std::int64_t level);

}  // namespace proxy
