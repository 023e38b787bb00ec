#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/send_queue.hpp"

namespace net {
class LineBudget;
}

// The Lovense levels' way to the page: the live Quest session's queue, registered in ACTIVE_WS,
// and the pending queue that the page drains with GET "/lovense-poll" when no session is live.
namespace page {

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

// The one path of every Lovense intensity: notes it with the dead-man governor (clamped to
// 0..100) and sends {"action":"vibrate","intensity":n,"lovense":true} to the live Quest session,
// or queues it for "/lovense-poll" when there is none. While a session delivers to its page a
// command never goes to the poll: a page that reads slowly gets the newest level instead of a
// backlog (see PageSender). Never suspends, never fails. The session's writer may send it before
// forward returns, so the caller holds no lock (the session takes the registry's, the poll
// queue's and the log's). False when the command still waits for the session's writer and that
// writer runs on the calling thread's event loop (a hop through the loop lets it go first).
// A watch, when given, is told once what became of the command: net::Fate::sent once it was
// written to the page's socket, replaced when a newer level took its place, left when it went to
// "/lovense-poll" (no live session, or the session stopped delivering before sending it).
// Its line goes through the budget of the connection that asked, when given.
bool forward(std::int64_t level, net::Watch watch = {}, net::LineBudget* lines = nullptr);

// Commands waiting for "/lovense-poll": at most 11, oldest first, the oldest dropped to make room.
// Drops are counted and told in one line per burst: at the next poll, or a second after the
// first drop of the burst, whichever comes first.
struct PendingLovense {
    std::mutex mutex;
    std::deque<nlohmann::json> commands;
    std::size_t dropped = 0;  // since the last line that told them
};
PendingLovense& PENDING_LOVENSE();

// Takes every pending command, oldest first, writing the drop count and the "drained" line.
nlohmann::json take_pending();

}  // namespace page
