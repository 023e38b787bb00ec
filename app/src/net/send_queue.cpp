/*
 * Keeps a mutex-guarded, byte-bounded queue between many producers on any thread and one writer
 * coroutine. Ordered texts go into a deque whose counted bytes include ENTRY_COST each; latest
 * values sit in a per-key map, with turns_ holding their keys in arrival order. The writer's
 * recv_entry takes all ordered texts first, then the oldest slot, and otherwise sleeps on bell_. A
 * producer under back pressure sleeps on room_ in drained(), and recv_entry rings room_ when the
 * backlog falls below the limit. Overflow, close() and writer_gone() set flags that make later
 * pushes return dropped and end the writer's wait.
 */
#include "net/send_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/await.hpp"

namespace net {

SendQueue::SendQueue(asio::any_io_executor writer_ex, std::size_t limit, Overflow policy,
                     std::function<void(std::size_t)> on_overflow)
    : writer_ex_(writer_ex),
      limit_(limit),
      policy_(policy),
      on_overflow_(std::move(on_overflow)),
      bell_(writer_ex),
      room_(writer_ex) {}

// Every path that empties latest_ also empties turns_, so each key in turns_ always has a slot.
void SendQueue::clear_locked() {
    ordered_.clear();
    ordered_bytes_ = 0;
    latest_.clear();
    turns_.clear();
}

std::function<void(std::size_t)> SendQueue::overflow_locked() {
    gone_ = true;
    clear_locked();  // the memory is freed here, at once
    bell_.ring();
    room_.ring();
    return std::exchange(on_overflow_, nullptr);
}

// With limit 1000 and 900 bytes waiting, a push costing 500 fails under close (1400 > 1000) but is
// taken otherwise (900 < 1000). With 1200 waiting and cost 900, neither test holds (2100 > 2000),
// so the push overflows.
bool SendQueue::room_for_locked(std::size_t cost) const {
    if (policy_ == Overflow::close) return ordered_bytes_ + cost <= limit_;
    // A producer that waits for room pushes once the backlog is below the bound: that text is
    // taken whatever its size, and what one slice of work answers after it up to twice the bound.
    return ordered_bytes_ < limit_ || ordered_bytes_ + cost <= 2 * limit_;
}

SendQueue::Push SendQueue::push_ordered(std::string text, std::string_view supersedes, Ring ring) {
    std::function<void(std::size_t)> overflowed;
    std::size_t backlog = 0;
    {
        std::lock_guard lk(mu_);
        if (closed_ || gone_) return Push::dropped;
        // An empty prefix would match every key, so the erase runs only for a non-empty one. Both
        // containers are pruned together to keep the turns_/latest_ invariant.
        if (!supersedes.empty() && !latest_.empty()) {
            std::erase_if(latest_, [&](const auto& slot) { return slot.first.starts_with(supersedes); });
            std::erase_if(turns_, [&](const std::string& key) { return key.starts_with(supersedes); });
        }
        const std::size_t cost = text.size() + ENTRY_COST;
        if (room_for_locked(cost)) {
            ordered_bytes_ += cost;
            ordered_.push_back(Entry{std::move(text), {}, {}, 0});
            if (ring == Ring::now) bell_.ring();
            return Push::queued;
        }
        // Failure policy: the peer has not read for so long that its backlog passed a bound far
        // beyond what a live peer ever holds. Everything is dropped and the owner closes.
        backlog = ordered_bytes_ + cost;
        // The callback is taken out under the lock and run after it is released. It may then call
        // back into this queue without deadlocking on the non-recursive mutex.
        overflowed = overflow_locked();
    }
    if (overflowed) overflowed(backlog);
    return Push::overflow;
}

// A new key joins the back of turns_. A replaced key keeps its old turn, and its count grows: the
// third text of a key to reach the slot carries replaced = 2.
Watch SendQueue::put_latest_locked(std::string key, Entry entry) {
    auto [it, inserted] = latest_.try_emplace(key);
    if (inserted) {
        it->second = std::move(entry);
        turns_.push_back(std::move(key));
        return {};
    }
    ++replaced_;
    entry.replaced = it->second.replaced + 1;
    Watch displaced = std::move(it->second.watch);
    it->second = std::move(entry);
    return displaced;
}

SendQueue::Push SendQueue::push_latest(std::string key, std::string text, Ring ring) {
    std::lock_guard lk(mu_);
    if (closed_ || gone_) return Push::dropped;
    (void)put_latest_locked(key, Entry{std::move(text), {}, {}, 0});  // these carry no watch
    if (ring == Ring::now) bell_.ring();
    return Push::queued;
}

SendQueue::Coalesced SendQueue::push_coalesced(std::string key, std::string text, Watch watch) {
    std::lock_guard lk(mu_);
    if (closed_ || gone_ || !coalescing_) return {};
    ++coalesced_;
    const std::size_t cost = text.size() + ENTRY_COST;
    // A key that already waits in a slot forces this text into the slot, so it cannot overtake the
    // older one there. The test uses the plain limit, not room_for_locked, and slot texts are not
    // counted in ordered_bytes_.
    if (!latest_.contains(key) && ordered_bytes_ + cost <= limit_) {
        ordered_bytes_ += cost;
        ordered_.push_back(Entry{std::move(text), std::move(key), std::move(watch), 0});
        return {Push::queued, {}};
    }
    // The peer is behind: the newest text of the key waits in its slot, after every ordered one.
    Entry entry{std::move(text), key, std::move(watch), 0};
    return {Push::queued, put_latest_locked(std::move(key), std::move(entry))};
}

// The bell is rung before the lock is taken, so a writer that sends right away does not find the
// mutex held by this call.
bool SendQueue::wake() {
    bell_.ring_here();
    std::lock_guard lk(mu_);
    return ordered_.empty() && latest_.empty();
}

// target() yields null for any executor that is not this strand type.
bool SendQueue::writer_on_this_loop() const {
    if (const auto* strand = writer_ex_.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor().running_in_this_thread();
    return true;  // an executor of another kind: assume the caller's
}

void SendQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    bell_.ring();
    room_.ring();
}

// Only texts with a non-empty key came from push_coalesced. Ordered texts and push_latest slots,
// whose key is empty, stay for the writer.
std::vector<SendQueue::Entry> SendQueue::stop_coalescing() {
    std::lock_guard lk(mu_);
    std::vector<Entry> left;
    coalescing_ = false;
    for (auto it = ordered_.begin(); it != ordered_.end();) {
        if (it->key.empty()) {
            ++it;
            continue;
        }
        ordered_bytes_ -= it->text.size() + ENTRY_COST;
        left.push_back(std::move(*it));
        it = ordered_.erase(it);
    }
    for (auto it = turns_.begin(); it != turns_.end();) {
        auto slot = latest_.find(*it);
        // find relies on every key in turns_ having a slot.
        if (slot->second.key.empty()) {
            ++it;
            continue;
        }
        left.push_back(std::move(slot->second));
        latest_.erase(slot);
        it = turns_.erase(it);
    }
    // Removing coalesced texts can bring the backlog below the bound, so a waiting producer is
    // woken.
    room_.ring();
    return left;
}

bool SendQueue::coalescing() const {
    std::lock_guard lk(mu_);
    return coalescing_ && !closed_ && !gone_;
}

void SendQueue::writer_gone() {
    std::lock_guard lk(mu_);
    gone_ = true;
    clear_locked();
    on_overflow_ = nullptr;
    room_.ring();
}

// The lock is dropped before waiting on the bell so that producers can push meanwhile. gone_ is
// checked first, so nothing is sent after an overflow. closed_ is checked last, so a closed queue
// still drains.
asio::awaitable<std::optional<SendQueue::Entry>> SendQueue::recv_entry() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (gone_) co_return std::nullopt;
            if (!ordered_.empty()) {
                // room_ rings only when the backlog crosses the bound. With limit 1000, popping
                // 100 from 1050 rings it; the next pop, from 950, does not.
                const bool was_full = ordered_bytes_ >= limit_;
                Entry entry = std::move(ordered_.front());
                ordered_.pop_front();
                ordered_bytes_ -= entry.text.size() + ENTRY_COST;
                if (was_full && ordered_bytes_ < limit_) room_.ring();
                co_return std::optional<Entry>(std::move(entry));
            }
            if (!turns_.empty()) {
                auto slot = latest_.find(turns_.front());
                turns_.pop_front();
                Entry entry = std::move(slot->second);
                latest_.erase(slot);
                co_return std::optional<Entry>(std::move(entry));
            }
            if (closed_) co_return std::nullopt;
        }
        if (!co_await bell_.wait()) co_return std::nullopt;  // the writer was cancelled
    }
}

asio::awaitable<std::optional<std::string>> SendQueue::recv() {
    auto entry = co_await recv_entry();
    if (!entry) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(entry->text));
}

bool SendQueue::full() const {
    std::lock_guard lk(mu_);
    return !closed_ && !gone_ && ordered_bytes_ >= limit_;
}

asio::awaitable<bool> SendQueue::drained(std::chrono::steady_clock::duration patience) {
    using namespace asio::experimental::awaitable_operators;
    // One timer for the whole loop, so patience bounds the total wait across wake-ups. Since
    // full() is false once closed or gone, those cases return true.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(patience);
    while (full()) {
        // A wake-up is not trusted alone: the loop checks full() again.
        auto woken = co_await (room_.wait() || timer.async_wait(tuple_awaitable));
        if (woken.index() == 1) co_return !full();  // patience passed
        if (!std::get<0>(woken)) co_return false;   // cancelled
    }
    co_return true;
}

std::size_t SendQueue::ordered_backlog() const {
    std::lock_guard lk(mu_);
    return ordered_bytes_;
}

std::size_t SendQueue::latest_waiting() const {
    std::lock_guard lk(mu_);
    return latest_.size();
}

std::uint64_t SendQueue::coalesced() const {
    std::lock_guard lk(mu_);
    return coalesced_;
}

std::uint64_t SendQueue::replaced() const {
    std::lock_guard lk(mu_);
    return replaced_;
}

}  // namespace net
