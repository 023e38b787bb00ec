#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "net/doorbell.hpp"

namespace asio = boost::asio;

namespace net {

// A first-in-first-out channel with one receiver, unbounded unless given a limit. `send` never
// waits; it reports whether the value was taken (the receiver is still there and, with a limit,
// fewer than that many values wait). The channel closes for sending when the last Sender
// goes away (or close() is called); the receiver then drains what is queued and gets nullopt.
// The receiver must be awaited on the executor given to make_channel (a strand).
template <class T>
struct ChannelState {
    ChannelState(asio::any_io_executor ex, std::size_t max) : limit(max), bell(std::move(ex)) {}
    const std::size_t limit;  // values that may wait at once
    std::mutex mu;
    std::deque<T> queue;
    bool closed = false;         // no sender left
    bool receiver_gone = false;  // receiving end dropped
    std::size_t senders = 0;
    Doorbell bell;  // rung with mu held, or after it by Sender::wake
};

// Copied, moved, assigned and compared safely in every state: an empty Sender (default-made or
// moved from) copies to an empty one, sends nothing and is on no channel.
template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->senders;
    }
    Sender(const Sender& o) : Sender(o.st_) {}
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    // By value: copy- and move-assignment alike, self-assignment included (the argument holds
    // its own count before this one lets go).
    Sender& operator=(Sender o) noexcept {
        release();
        st_ = std::move(o.st_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues v; false (and v dropped) when the receiver is gone, the channel was closed or the
    // channel's limit of waiting values is reached. With Ring::later the receiver is not woken
    // until wake() is called.
    bool send(T v, Ring ring = Ring::now) const {
        if (!st_) return false;
        std::lock_guard lk(st_->mu);
        if (st_->receiver_gone || st_->closed || st_->queue.size() >= st_->limit) return false;
        st_->queue.push_back(std::move(v));
        if (ring == Ring::now) st_->bell.ring();
        return true;
    }
    // Wakes the receiver, which may run here (see Doorbell::ring_here): the caller holds no lock
    // that the receiver may take. True when nothing waits in the channel by the time it returns.
    bool wake() const {
        if (!st_) return true;
        st_->bell.ring_here();
        std::lock_guard lk(st_->mu);
        return st_->queue.empty();
    }
    // True while the receiving end exists.
    bool receiver_alive() const {
        if (!st_) return false;
        std::lock_guard lk(st_->mu);
        return !st_->receiver_gone && !st_->closed;
    }
    // Closes the channel for every sender.
    void close() const {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        st_->closed = true;
        st_->bell.ring();
    }
    // True when both send into one channel; an empty Sender is on no channel, not even
    // another empty one's.
    bool same_channel(const Sender& o) const { return st_ != nullptr && st_ == o.st_; }
    explicit operator bool() const { return st_ != nullptr; }

private:
    void release() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        if (--st_->senders == 0) {
            st_->closed = true;
            st_->bell.ring();
        }
        // st_ itself is let go by the caller (an assignment or the destructor)
    }
    std::shared_ptr<ChannelState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
    // A moved-from Receiver is empty: it receives nothing (recv and try_recv give nullopt).
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this == &o) return *this;
        drop();
        st_ = std::move(o.st_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next value; nullopt when the channel is closed and drained, or when the wait is cancelled.
    asio::awaitable<std::optional<T>> recv() {
        if (!st_) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lk(st_->mu);
                if (!st_->queue.empty()) {
                    T v = std::move(st_->queue.front());
                    st_->queue.pop_front();
                    co_return std::optional<T>(std::move(v));
                }
                if (st_->closed) co_return std::nullopt;
            }
            if (!co_await st_->bell.wait()) co_return std::nullopt;  // the task was cancelled
        }
    }
    // Values queued right now, without waiting.
    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::lock_guard lk(st_->mu);
        if (st_->queue.empty()) return std::nullopt;
        T v = std::move(st_->queue.front());
        st_->queue.pop_front();
        return v;
    }

private:
    void drop() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        st_->receiver_gone = true;
        st_->queue.clear();
    }
    std::shared_ptr<ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor receiver_ex,
                                               std::size_t limit = static_cast<std::size_t>(-1)) {
    auto st = std::make_shared<ChannelState<T>>(receiver_ex, limit);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace net
