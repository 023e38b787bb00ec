#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/doorbell.hpp"

// What waits for one browser link's writer. Two kinds of text:
//  - ordered texts (game commands, device lists, status replies, stops): every one is sent, in
//    the order they were pushed, and they never wait behind a latest value;
//  - latest values (positions that a newer one makes worthless), one slot per key: a newer text
//    for a key replaces the one still waiting, so a writer that falls behind sends only the
//    newest value of each key, and the slots never hold more than one text per key.
// The writer takes every ordered text first; once none waits, the slot that has waited longest.
// The ordered backlog is bounded: a push that takes it past the limit overflows the outbox,
// which drops everything, refuses further pushes and runs the overflow callback once.
// Pushes never wait; they may come from any thread. The writer awaits recv() on the executor
// given at construction (the link's strand).
namespace proxy_buttplug {

class Outbox {
public:
    enum class Push { queued, dropped, overflow };

    // Bytes that each queued ordered text counts for beyond its own length (the deque entry and
    // the allocation), so that a flood of tiny texts is bounded as well.
    static constexpr std::size_t ENTRY_COST = 64;

    Outbox(boost::asio::any_io_executor writer_ex, std::size_t ordered_limit,
           std::function<void(std::size_t backlog)> on_overflow);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues an ordered text. Latest values whose key starts with `supersedes` are dropped first
    // (empty: none), in the same step, so none of them can reach the page after this text.
    // With Ring::later the writer is not woken until wake() is called.
    Push push_ordered(std::string text, std::string_view supersedes = {}, net::Ring ring = net::Ring::now);
    // Puts the newest value of a key, replacing a waiting one in its place in the turn order.
    Push push_latest(std::string key, std::string text, net::Ring ring = net::Ring::now);
    // Wakes the writer, which may send right here (see net::Doorbell::ring_here): the caller
    // holds no lock at all.
    void wake();

    // No more pushes; the writer sends what waits and then gets nullopt.
    void close();
    // The writer has ended: whatever waits is freed and later pushes are dropped.
    void writer_gone();

    // The next text to send; nullopt once closed and drained, after an overflow or writer_gone,
    // or when the waiting task is cancelled. Named like net::Receiver's, so net::write_texts
    // drains either.
    boost::asio::awaitable<std::optional<std::string>> recv();

    // Counted bytes of the ordered texts waiting, and the number of waiting latest values.
    std::size_t ordered_backlog() const;
    std::size_t latest_waiting() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> ordered_;
    std::size_t ordered_bytes_ = 0;
    std::unordered_map<std::string, std::string> latest_;
    std::deque<std::string> turns_;  // keys of latest_, oldest waiting first
    std::size_t limit_;
    std::function<void(std::size_t)> on_overflow_;
    bool closed_ = false;
    bool gone_ = false;  // overflowed or writer ended
    net::Doorbell bell_;  // rung with mu_ held, or after it by wake()
};

}  // namespace proxy_buttplug
