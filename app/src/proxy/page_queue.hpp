#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/doorbell.hpp"

// What waits for a relay page's writer: Lovense levels, each the compact JSON text of one
// command, as ordered entries plus one newest-level slot.
//  - A page that keeps up gets every level, in order: they wait as ordered entries.
//  - Once the ordered entries hold their byte limit (the page reads slowly), a level goes to the
//    slot instead, and a newer one replaces the one waiting there; the ordered entries still go
//    first. So no level is overtaken by an older one, the last level sent is always the newest
//    (a stop is neither dropped nor passed), and what waits never exceeds the limit and one level.
// Puts never wait and may come from any thread; the writer awaits recv() on the executor given at
// construction (the session's strand), woken by one doorbell.
namespace proxy {

// What became of a level that was handed to a page's queue.
enum class Fate {
    sent,      // written to the page's socket
    replaced,  // a newer level took its place before the page read it
    left,      // the session stopped delivering first; the caller of close() took it over
};
// Told once what became of a level; runs on any thread, with no lock of the queue held.
using Watch = std::function<void(Fate)>;

class PageQueue {
public:
    // Bytes that each ordered entry counts for beyond its text (the entry and its allocation).
    static constexpr std::size_t ENTRY_COST = 64;

    struct Entry {
        std::string text;
        Watch watch;
        std::size_t replaced = 0;  // levels this one replaced in the slot, since the slot was last empty
    };

    PageQueue(boost::asio::any_io_executor writer_ex, std::size_t ordered_limit);
    PageQueue(const PageQueue&) = delete;
    PageQueue& operator=(const PageQueue&) = delete;

    struct Put {
        bool taken = false;  // false once the queue was closed: the caller keeps the level
        Watch replaced;      // the watch of the level that this one replaced, for the caller to
                             // run with Fate::replaced once it holds no lock
    };
    // Queues a level without waking the writer (see wake()).
    Put put_level(std::string text, Watch watch = {});
    // Wakes the writer, which may run right here (see net::Doorbell::ring_here): the caller holds
    // no lock that the writer takes. True when nothing waits by the time it returns.
    bool wake();
    // True when the writer's strand belongs to the event loop of the calling thread.
    bool writer_on_this_loop() const;

    // The next level for the writer: the oldest ordered entry, else the slot's; nullopt once
    // closed, or when the waiting task is cancelled.
    boost::asio::awaitable<std::optional<Entry>> recv();

    // Takes no more levels and wakes the writer; gives what still waits, oldest first.
    std::vector<Entry> close();
    // True until close().
    bool open() const;

    // Levels taken, and levels replaced in the slot, over the queue's life.
    std::uint64_t taken() const;
    std::uint64_t replaced() const;

private:
    boost::asio::any_io_executor writer_ex_;
    const std::size_t ordered_limit_;
    mutable std::mutex mu_;
    std::deque<Entry> ordered_;
    std::size_t ordered_bytes_ = 0;
    std::optional<Entry> slot_;
    bool closed_ = false;
    std::uint64_t taken_ = 0;
    std::uint64_t replaced_ = 0;
    net::Doorbell bell_;  // rung with mu_ held by close(), or after a put by wake()
};

}  // namespace proxy
