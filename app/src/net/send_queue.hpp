#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/doorbell.hpp"

namespace asio = boost::asio;

namespace net {

// What happens when the texts waiting in a SendQueue pass its bound, chosen where it is made.
enum class Overflow {
    // The producer is the peer's own reader: it asks full() after its work and waits in drained()
    // until the writer has brought the backlog below the bound, so the peer's bytes wait in its
    // own socket, not here. A text pushed while the backlog is below the bound is taken whatever
    // its size; pushes past the bound are still queued (what one slice of work answers, or a
    // broadcast), up to twice the bound; past that the queue overflows as below.
    back_pressure,
    // The first push past the bound overflows: everything waiting is dropped, nothing more is
    // taken, and the overflow callback runs once (the owner closes the connection with a line).
    close,
    // The producers are many and may not wait (levels that any game sends): a text pushed with
    // push_coalesced goes in order while the ordered texts are within the bound, and past it
    // waits as its key's latest value, which a newer one replaces. Ordered texts pushed with
    // push_ordered are bounded as under back_pressure (their producer waits in drained()).
    coalesce,
};

// What became of a text pushed with a watch; told once, on any thread, with no lock of the
// queue held.
enum class Fate {
    sent,      // the writer wrote it to the peer's socket
    replaced,  // a newer text of its key took its place before the writer took it
    left,      // the queue stopped taking it before it was sent; who stopped it took it over
};
using Watch = std::function<void(Fate)>;

// What waits for one WebSocket writer, bounded in bytes. Two kinds of text:
//  - ordered texts: every one is sent, in the order they were pushed, and they never wait
//    behind a latest value;
//  - latest values (a level, a position that a newer one makes worthless), one slot per key: a
//    newer text for a key replaces the one still waiting, so a writer that falls behind sends
//    only the newest value of each key.
// Under Overflow::coalesce a third kind, coalesced texts, are ordered texts while the peer keeps
// up and latest values once it falls behind (see push_coalesced).
// The writer takes every ordered text first; once none waits, the slot that has waited longest.
// Pushes never wait and may come from any thread. One doorbell wakes the writer, which awaits
// recv() on the executor given at construction (the connection's strand); a producer that waits
// in drained() runs on that executor as well.
class SendQueue {
public:
    enum class Push { queued, dropped, overflow };

    // One text as the writer takes it. `watch` and `replaced` belong to coalesced texts: the
    // writer tells the watch what became of it, and `replaced` counts the texts of its key that
    // it replaced while it waited in the slot.
    struct Entry {
        std::string text;
        std::string key;  // the coalescing key; empty for every other text
        Watch watch;
        std::size_t replaced = 0;
    };
    // What push_coalesced did: the push's result, and the watch of the text it replaced (for the
    // caller to tell Fate::replaced once it holds no lock).
    struct Coalesced {
        Push result = Push::dropped;
        Watch replaced;
    };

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
    // Under Overflow::coalesce: queues the text in order while the ordered texts are within the
    // bound and no text of its key waits in the key's slot; otherwise it waits in that slot,
    // replacing the one there. So no text is overtaken by an older one of its key, the last one
    // sent is always the newest, and what waits stays within the bound and one text per key.
    // Does not wake the writer (see wake()). Dropped once the queue stopped coalescing.
    Coalesced push_coalesced(std::string key, std::string text, Watch watch = {});
    // Wakes the writer, which may send right here (see Doorbell::ring_here): the caller holds no
    // lock at all. True when nothing waits by the time it returns.
    bool wake();
    // True when the writer's strand belongs to the event loop of the calling thread.
    bool writer_on_this_loop() const;

    // No more pushes; the writer sends what waits and then gets nullopt.
    void close();
    // Takes no more coalesced texts and hands back those still waiting, in the order the writer
    // would have taken them; every other text stays for the writer.
    std::vector<Entry> stop_coalescing();
    // True until stop_coalescing(), close(), an overflow or writer_gone().
    bool coalescing() const;
    // The writer has ended: whatever waits is freed and later pushes are dropped.
    void writer_gone();

    // The next text to send; nullopt once closed and drained, after an overflow or writer_gone,
    // or when the waiting task is cancelled. write_texts drains it to a WebSocket.
    asio::awaitable<std::optional<std::string>> recv();
    // The same, with what a coalesced text carries.
    asio::awaitable<std::optional<Entry>> recv_entry();

    // True while the ordered backlog is at or past the bound (and the queue still takes texts).
    bool full() const;
    // Waits until the backlog is below the bound or the queue takes no more texts: true then;
    // false when `patience` passed with the queue still full, or the wait was cancelled.
    asio::awaitable<bool> drained(std::chrono::steady_clock::duration patience);

    // Counted bytes of the ordered texts waiting, and the number of waiting latest values.
    std::size_t ordered_backlog() const;
    std::size_t latest_waiting() const;
    std::size_t limit() const { return limit_; }
    // Coalesced texts taken, and texts replaced in a slot, over the queue's life.
    std::uint64_t coalesced() const;
    std::uint64_t replaced() const;

private:
    // Drops everything and takes no more; the callback to run outside the lock.
    std::function<void(std::size_t)> overflow_locked();
    void clear_locked();

    // Takes an ordered entry of `cost` counted bytes within the policy's bound.
    bool room_for_locked(std::size_t cost) const;
    // Replaces (or fills) the key's slot; the watch of the text it replaced.
    Watch put_latest_locked(std::string key, Entry entry);

    const asio::any_io_executor writer_ex_;
    mutable std::mutex mu_;
    std::deque<Entry> ordered_;
    std::size_t ordered_bytes_ = 0;
    std::unordered_map<std::string, Entry> latest_;
    std::deque<std::string> turns_;  // keys of latest_, oldest waiting first
    const std::size_t limit_;
    const Overflow policy_;
    std::function<void(std::size_t)> on_overflow_;
    bool closed_ = false;
    bool gone_ = false;  // overflowed or writer ended
    bool coalescing_ = true;
    std::uint64_t coalesced_ = 0;
    std::uint64_t replaced_ = 0;
    Doorbell bell_;  // the writer's: rung with mu_ held, or after it by wake()
    Doorbell room_;  // the waiting producer's: rung when the backlog falls below the bound
};

}  // namespace net
