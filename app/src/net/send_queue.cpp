#include "net/send_queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/await.hpp"

namespace net {

SendQueue::SendQueue(asio::any_io_executor writer_ex, std::size_t limit, Overflow policy,
                     std::function<void(std::size_t)> on_overflow)
    : limit_(limit), policy_(policy), on_overflow_(std::move(on_overflow)), bell_(writer_ex), room_(writer_ex) {}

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

SendQueue::Push SendQueue::push_ordered(std::string text, std::string_view supersedes, Ring ring) {
    std::function<void(std::size_t)> overflowed;
    std::size_t backlog = 0;
    {
        std::lock_guard lk(mu_);
        if (closed_ || gone_) return Push::dropped;
        if (!supersedes.empty() && !latest_.empty()) {
            std::erase_if(latest_, [&](const auto& slot) { return slot.first.starts_with(supersedes); });
            std::erase_if(turns_, [&](const std::string& key) { return key.starts_with(supersedes); });
        }
        const std::size_t cost = text.size() + ENTRY_COST;
        const std::size_t bound = policy_ == Overflow::back_pressure ? 2 * limit_ : limit_;
        if (ordered_bytes_ + cost <= bound) {
            ordered_bytes_ += cost;
            ordered_.push_back(std::move(text));
            if (ring == Ring::now) bell_.ring();
            return Push::queued;
        }
        // Failure policy: the peer has not read for so long that its backlog passed a bound far
        // beyond what a live peer ever holds. Everything is dropped and the owner closes.
        backlog = ordered_bytes_ + cost;
        overflowed = overflow_locked();
    }
    if (overflowed) overflowed(backlog);
    return Push::overflow;
}

SendQueue::Push SendQueue::push_latest(std::string key, std::string text, Ring ring) {
    std::lock_guard lk(mu_);
    if (closed_ || gone_) return Push::dropped;
    auto [it, inserted] = latest_.try_emplace(key);
    it->second = std::move(text);
    if (inserted) turns_.push_back(std::move(key));
    if (ring == Ring::now) bell_.ring();
    return Push::queued;
}

void SendQueue::wake() { bell_.ring_here(); }

void SendQueue::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    bell_.ring();
    room_.ring();
}

void SendQueue::writer_gone() {
    std::lock_guard lk(mu_);
    gone_ = true;
    clear_locked();
    on_overflow_ = nullptr;
    room_.ring();
}

asio::awaitable<std::optional<std::string>> SendQueue::recv() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (gone_) co_return std::nullopt;
            if (!ordered_.empty()) {
                const bool was_full = ordered_bytes_ >= limit_;
                std::string text = std::move(ordered_.front());
                ordered_.pop_front();
                ordered_bytes_ -= text.size() + ENTRY_COST;
                if (was_full && ordered_bytes_ < limit_) room_.ring();
                co_return std::optional<std::string>(std::move(text));
            }
            if (!turns_.empty()) {
                auto slot = latest_.find(turns_.front());
                turns_.pop_front();
                std::string text = std::move(slot->second);
                latest_.erase(slot);
                co_return std::optional<std::string>(std::move(text));
            }
            if (closed_) co_return std::nullopt;
        }
        if (!co_await bell_.wait()) co_return std::nullopt;  // the writer was cancelled
    }
}

bool SendQueue::full() const {
    std::lock_guard lk(mu_);
    return !closed_ && !gone_ && ordered_bytes_ >= limit_;
}

asio::awaitable<bool> SendQueue::drained(std::chrono::steady_clock::duration patience) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(patience);
    while (full()) {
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

}  // namespace net
