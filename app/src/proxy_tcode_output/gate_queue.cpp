#include "proxy_tcode_output/gate_queue.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "net/channel.hpp"

namespace proxy_tcode_output {

namespace {
struct Queue {
    std::mutex mutex;
    bool busy = false;
    std::deque<net::Sender<bool>> waiting;
};
Queue& queue() {
    static auto& q = *new Queue();
    return q;
}

void pass_turn() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    // A waiter whose coroutine has gone no longer receives: the turn goes to the next one.
    while (!q.waiting.empty()) {
        auto next = std::move(q.waiting.front());
        q.waiting.pop_front();
        if (next.send(true)) return;
    }
    q.busy = false;
}
}  // namespace

GateTurn::~GateTurn() {
    if (held_) pass_turn();
}

asio::awaitable<GateTurn> wait_gate_turn() {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = net::make_channel<bool>(ex);
    bool wait = false;
    {
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        if (q.busy) {
            q.waiting.push_back(tx);
            wait = true;
        } else {
            q.busy = true;
        }
    }
    if (wait && !co_await rx.recv()) {
        // Cancelled while queued. Still in the queue: leave it. Already handed the turn:
        // keep it, and it passes on when the caller drops it.
        auto& q = queue();
        std::lock_guard lock(q.mutex);
        for (auto it = q.waiting.begin(); it != q.waiting.end(); ++it) {
            if (it->same_channel(tx)) {
                q.waiting.erase(it);
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
    }
    GateTurn turn;
    turn.held_ = true;
    co_return turn;
}

}  // namespace proxy_tcode_output
