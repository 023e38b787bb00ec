/*
 * Holds a page writer's pending levels behind one mutex. put_level files each level either into
 * the byte-bounded ordered deque or into the single newest slot, and wake rings the doorbell. recv
 * drains ordered entries before the slot and otherwise waits on the bell. close ends intake and
 * returns everything left, and the counters are read under the same mutex.
 */
#include "proxy/page_queue.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace proxy {

namespace asio = boost::asio;

// writer_ex_ is kept for writer_on_this_loop, and the doorbell is given the same executor.
PageQueue::PageQueue(asio::any_io_executor writer_ex, std::size_t ordered_limit)
    : writer_ex_(writer_ex), ordered_limit_(ordered_limit), bell_(std::move(writer_ex)) {}

PageQueue::Put PageQueue::put_level(std::string text, Watch watch) {
    std::lock_guard lk(mu_);
    // After close the level is not taken: the empty Put has taken false and no watch to run.
    if (closed_) return {};
    ++taken_;
    // Example: with a limit of 256, two 50-byte levels cost 114 each (228 in all) and wait in
    // order, while a third would make 342 and goes to the slot.
    const std::size_t cost = text.size() + ENTRY_COST;
    // While the slot holds a level nothing joins the ordered entries, even once they have room
    // again, so the slot's older level is never overtaken.
    if (!slot_ && ordered_bytes_ + cost <= ordered_limit_) {
        ordered_bytes_ += cost;
        ordered_.push_back({std::move(text), std::move(watch)});
        return {true, {}};
    }
    // The page is behind: the newest level waits in the slot, after every ordered entry.
    if (!slot_) {
        slot_.emplace(Entry{std::move(text), std::move(watch)});
        return {true, {}};
    }
    ++replaced_;
    // The displaced watch is handed back instead of being run here, because mu_ is held.
    Watch displaced = std::exchange(slot_->watch, std::move(watch));
    slot_->text = std::move(text);
    ++slot_->replaced;
    return {true, std::move(displaced)};
}

bool PageQueue::wake() {
    // Rung before mu_ is taken: ring_here may run the writer on this thread, and the writer locks
    // mu_ in recv.
    bell_.ring_here();
    std::lock_guard lk(mu_);
    return ordered_.empty() && !slot_;
}

bool PageQueue::writer_on_this_loop() const {
    // Only a strand over an io_context executor can be checked; its inner executor tells whether
    // this thread is running that loop.
    if (const auto* strand = writer_ex_.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor().running_in_this_thread();
    return true;  // an executor of another kind: assume the caller's
}

asio::awaitable<std::optional<PageQueue::Entry>> PageQueue::recv() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (closed_) co_return std::nullopt;
            if (!ordered_.empty()) {
                Entry e = std::move(ordered_.front());
                ordered_.pop_front();
                // Subtracts the same cost that put_level added, so ordered_bytes_ stays the sum
                // over ordered_.
                ordered_bytes_ -= e.text.size() + ENTRY_COST;
                co_return std::optional<Entry>(std::move(e));
            }
            if (slot_) {
                std::optional<Entry> e = std::move(slot_);
                slot_.reset();
                co_return e;
            }
        }
        // The lock is released before waiting, and after each ring the loop looks again, since a
        // ring may find nothing left.
        if (!co_await bell_.wait()) co_return std::nullopt;  // the writer was cancelled
    }
}

std::vector<PageQueue::Entry> PageQueue::close() {
    std::lock_guard lk(mu_);
    std::vector<Entry> left;
    // A second close returns an empty list, because the first one took everything.
    if (closed_) return left;
    closed_ = true;
    left.reserve(ordered_.size() + 1);
    for (auto& e : ordered_) left.push_back(std::move(e));
    ordered_.clear();
    ordered_bytes_ = 0;
    if (slot_) left.push_back(std::move(*slot_));
    slot_.reset();
    bell_.ring();
    return left;
}

bool PageQueue::open() const {
    std::lock_guard lk(mu_);
    return !closed_;
}

std::uint64_t PageQueue::taken() const {
    std::lock_guard lk(mu_);
    return taken_;
}

std::uint64_t PageQueue::replaced() const {
    std::lock_guard lk(mu_);
    return replaced_;
}

}  // namespace proxy
