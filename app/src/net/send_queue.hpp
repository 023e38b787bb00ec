#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/doorbell.hpp"

namespace asio = boost::asio;

namespace net {

// What happens when the texts waiting in a SendQueue pass its bound, chosen where it is made.
enum class Overflow {
    // The producer is the peer's own reader: it asks full() after its work and waits in drained()
    // until the writer has brought the backlog below the bound, so the peer's bytes wait in its
    // own socket, not here. Pushes past the bound are still queued (what one slice of work
    // answers, or a broadcast), up to twice the bound; past that the queue overflows as below.
    back_pressure,
    // The first push past the bound overflows: everything waiting is dropped, nothing more is
    // taken, and the overflow callback runs once (the owner closes the connection with a line).
    close,
};

// What waits for one WebSocket writer, bounded in bytes. Two kinds of text:
//  - ordered texts: every one is sent, in the order they were pushed, and they never wait
//    behind a latest value;
//  - latest values (a level, a position that a newer one makes worthless), one slot per key: a
//    newer text for a key replaces the one still waiting, so a writer that falls behind sends
//    only the newest value of each key.
// The writer takes every ordered text first; once none waits, the slot that has waited longest.
// Pushes never wait and may come from any thread. One doorbell wakes the writer, which awaits
// recv() on the executor given at construction (the connection's strand); a producer that waits
// in drained() runs on that executor as well.
class SendQueue {
public:
    enum class Push { queued, dropped, overflow };

    // Bytes that each queued ordered text counts for beyond its own length (the deque entry and
    // the allocation), so that a flood of tiny texts is bounded as well.
    static constexpr std::size_t ENTRY_COST = 64;

    SendQueue(asio::any_io_executor writer_ex, std::size_t limit, Overflow policy,
              std::function<void(std::size_t backlog)> on_overflow = {});
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Queues an ordered text. Latest values whose key starts with `supersedes` are dropped first
    // (empty: none), in the same step, so none of them can reach the peer after this text.
    // With Ring::later the writer is not woken until wake() is called.
    Push push_ordered(std::string text, std::string_view supersedes = {}, Ring ring = Ring::now);
    // Puts the newest value of a key, replacing a waiting one in its place in the turn order.
    Push push_latest(std::string key, std::string text, Ring ring = Ring::now);
    // Wakes the writer, which may send right here (see Doorbell::ring_here): the caller holds no
    // lock at all.
    void wake();

    // No more pushes; the writer sends what waits and then gets nullopt.
    void close();
    // The writer has ended: whatever waits is freed and later pushes are dropped.
    void writer_gone();

    // The next text to send; nullopt once closed and drained, after an overflow or writer_gone,
    // or when the waiting task is cancelled. Named like Receiver's, so write_texts drains either.
    asio::awaitable<std::optional<std::string>> recv();

    // True while the ordered backlog is at or past the bound (and the queue still takes texts).
    bool full() const;
    // Waits until the backlog is below the bound or the queue takes no more texts: true then;
    // false when `patience` passed with the queue still full, or the wait was cancelled.
    asio::awaitable<bool> drained(std::chrono::steady_clock::duration patience);

    // Counted bytes of the ordered texts waiting, and the number of waiting latest values.
    std::size_t ordered_backlog() const;
    std::size_t latest_waiting() const;
    std::size_t limit() const { return limit_; }

private:
    // Drops everything and takes no more; the callback to run outside the lock.
    std::function<void(std::size_t)> overflow_locked();
    void clear_locked();

    mutable std::mutex mu_;
    std::deque<std::string> ordered_;
    std::size_t ordered_bytes_ = 0;
    std::unordered_map<std::string, std::string> latest_;
    std::deque<std::string> turns_;  // keys of latest_, oldest waiting first
    const std::size_t limit_;
    const Overflow policy_;
    std::function<void(std::size_t)> on_overflow_;
    bool closed_ = false;
    bool gone_ = false;  // overflowed or writer ended
    Doorbell bell_;      // the writer's: rung with mu_ held, or after it by wake()
    Doorbell room_;      // the waiting producer's: rung when the backlog falls below the bound
};

}  // namespace net
