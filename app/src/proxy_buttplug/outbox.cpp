/*
 * Queues one browser link's outgoing texts under mu_. Ordered texts sit in a deque whose counted
 * size is tracked; latest values sit in a key map, with turns_ recording the order their keys
 * first arrived. Pushes may come from any thread: they append or replace and ring bell_. recv runs
 * on the writer's executor, takes ordered texts first and then the oldest waiting key, and
 * otherwise waits on the bell. close() lets the queue drain before recv ends, while an overflow or
 * writer_gone() sets gone_, which frees everything and ends recv at once.
 */
#include "proxy_buttplug/outbox.hpp"

#include <algorithm>
#include <utility>

namespace proxy_buttplug {

namespace asio = boost::asio;

Outbox::Outbox(asio::any_io_executor writer_ex, std::size_t ordered_limit,
               std::function<void(std::size_t)> on_overflow)
    : limit_(ordered_limit), on_overflow_(std::move(on_overflow)), bell_(std::move(writer_ex)) {}

Outbox::Push Outbox::push_ordered(std::string text, std::string_view supersedes, net::Ring ring) {
    std::function<void(std::size_t)> overflowed;
    std::size_t backlog = 0;
    {
        std::lock_guard lk(mu_);
        if (closed_ || gone_) return Push::dropped;
        // Both containers are pruned together, so turns_ only ever names keys that are in latest_,
        // which recv's find relies on.
        if (!supersedes.empty() && !latest_.empty()) {
            std::erase_if(latest_, [&](const auto& slot) { return slot.first.starts_with(supersedes); });
            std::erase_if(turns_, [&](const std::string& key) { return key.starts_with(supersedes); });
        }
        // For example, a 100-byte text counts 164 bytes.
        const std::size_t cost = text.size() + ENTRY_COST;
        // The test uses >, so a backlog that lands exactly on the limit is still queued.
        if (ordered_bytes_ + cost > limit_) {
            // Failure policy: the page has not read for so long that the backlog passed a bound
            // far beyond what a live page ever holds. Everything is dropped at once (the memory
            // is freed here), nothing more is queued, and the owner closes the link.
            backlog = ordered_bytes_ + cost;
            gone_ = true;
            ordered_.clear();
            ordered_bytes_ = 0;
            latest_.clear();
            turns_.clear();
            // The callback is taken out so it runs at most once, and it is invoked only after the
            // lock is released.
            overflowed = std::exchange(on_overflow_, nullptr);
            // Wakes the writer so that recv sees gone_ and returns nullopt.
            bell_.ring();
        } else {
            ordered_bytes_ += cost;
            ordered_.push_back(std::move(text));
            if (ring == net::Ring::now) bell_.ring();
            return Push::queued;
        }
    }
    if (overflowed) overflowed(backlog);
    return Push::overflow;
}

Outbox::Push Outbox::push_latest(std::string key, std::string text, net::Ring ring) {
    std::lock_guard lk(mu_);
    if (closed_ || gone_) return Push::dropped;
    // A key already waiting keeps its place in the turn order and only its text changes; a new key
    // goes to the back.
    auto [it, inserted] = latest_.try_emplace(key);
    it->second = std::move(text);
    if (inserted) turns_.push_back(std::move(key));
    if (ring == net::Ring::now) bell_.ring();
    return Push::queued;
}

void Outbox::wake() { bell_.ring_here(); }

void Outbox::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    bell_.ring();
}

void Outbox::writer_gone() {
    std::lock_guard lk(mu_);
    gone_ = true;
    ordered_.clear();
    ordered_bytes_ = 0;
    latest_.clear();
    turns_.clear();
    on_overflow_ = nullptr;
}

asio::awaitable<std::optional<std::string>> Outbox::recv() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (gone_) co_return std::nullopt;
            if (!ordered_.empty()) {
                std::string text = std::move(ordered_.front());
                ordered_.pop_front();
                // Subtracts exactly what the push added, so the count returns to 0 once the deque
                // is empty.
                ordered_bytes_ -= text.size() + ENTRY_COST;
                co_return std::optional<std::string>(std::move(text));
            }
            if (!turns_.empty()) {
                auto slot = latest_.find(turns_.front());
                turns_.pop_front();
                std::string text = std::move(slot->second);
                latest_.erase(slot);
                co_return std::optional<std::string>(std::move(text));
            }
            // closed_ is looked at only after both queues are empty, which is what lets close()
            // drain the queue first.
            if (closed_) co_return std::nullopt;
        }
        // The lock is released before waiting, so pushes can proceed; a false result means the
        // wait was cancelled.
        if (!co_await bell_.wait()) co_return std::nullopt;  // the writer was cancelled
    }
}

std::size_t Outbox::ordered_backlog() const {
    std::lock_guard lk(mu_);
    return ordered_bytes_;
}

std::size_t Outbox::latest_waiting() const {
    std::lock_guard lk(mu_);
    return latest_.size();
}

}  // namespace proxy_buttplug
