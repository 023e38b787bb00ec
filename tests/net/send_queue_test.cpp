// The bounded send queue: order of ordered texts and newest values, the overflow policies
// (close, back-pressure, coalescing), and the producer's wait for room.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "net/runtime.hpp"
#include "net/send_queue.hpp"

using namespace std::chrono_literals;

namespace {

template <class T>
T run_on(asio::any_io_executor strand, asio::awaitable<T> aw) {
    std::promise<T> p;
    asio::co_spawn(strand, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return p.get_future().get();
}

asio::awaitable<std::vector<std::string>> take(net::SendQueue& q, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto t = co_await q.recv();
        if (!t) break;
        out.push_back(std::move(*t));
    }
    co_return out;
}

asio::awaitable<bool> wait_for_room(net::SendQueue& q, std::chrono::milliseconds patience) {
    co_return co_await q.drained(patience);
}

constexpr std::size_t COST = net::SendQueue::ENTRY_COST;

}  // namespace

TEST(SendQueue, OrderedTextsFirstThenNewestValuesOldestSlotFirst) {
    net::start_runtime();
    auto strand = net::new_strand();
    net::SendQueue q(strand, 1 << 20, net::Overflow::close);
    q.push_latest("pos/L0", "L0=1");
    q.push_latest("pos/R0", "R0=1");
    q.push_ordered("a");
    q.push_latest("pos/L0", "L0=2");  // replaces the waiting one in its place
    q.push_ordered("b");
    EXPECT_EQ(q.latest_waiting(), 2u);
    EXPECT_EQ(run_on(strand, take(q, 4)), (std::vector<std::string>{"a", "b", "L0=2", "R0=1"}));

    // An ordered text may drop the newest values it supersedes, so none reaches the peer after it.
    q.push_latest("pos/L0", "L0=3");
    q.push_latest("lvl", "5");
    q.push_ordered("stop", "pos/");
    q.close();
    EXPECT_EQ(q.push_ordered("late"), net::SendQueue::Push::dropped);
    EXPECT_EQ(run_on(strand, take(q, 10)), (std::vector<std::string>{"stop", "5"}));
}

TEST(SendQueue, CloseOnOverflowDropsEverythingAndCallsBackOnce) {
    net::start_runtime();
    auto strand = net::new_strand();
    int calls = 0;
    std::size_t seen = 0;
    net::SendQueue q(strand, 3 * (10 + COST), net::Overflow::close, [&](std::size_t backlog) {
        ++calls;
        seen = backlog;
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.push_ordered(std::string(10, 'x')), net::SendQueue::Push::queued);
    EXPECT_EQ(q.push_ordered(std::string(10, 'y')), net::SendQueue::Push::overflow);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 4 * (10 + COST));
    EXPECT_EQ(q.ordered_backlog(), 0u);
    EXPECT_EQ(q.push_ordered("z"), net::SendQueue::Push::dropped);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(run_on(strand, take(q, 1)), std::vector<std::string>{});  // the writer ends
}

TEST(SendQueue, BackPressureKeepsTextsPastTheBoundUntilTwiceItAndWaitsForRoom) {
    net::start_runtime();
    auto strand = net::new_strand();
    int calls = 0;
    const std::size_t one = 100 + COST;
    net::SendQueue q(strand, 4 * one, net::Overflow::back_pressure, [&](std::size_t) { ++calls; });
    for (int i = 0; i < 4; ++i) q.push_ordered(std::string(100, 'a' + i));
    EXPECT_TRUE(q.full());
    // Past the bound a back-pressure queue still takes what one slice of work answers.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.push_ordered(std::string(100, 'e' + i)), net::SendQueue::Push::queued);
    EXPECT_EQ(calls, 0);

    // A producer that waits for room wakes once the writer has taken the backlog below the bound.
    std::promise<bool> room;
    asio::co_spawn(strand, wait_for_room(q, 10s), [&](std::exception_ptr, bool ok) { room.set_value(ok); });
    auto got = room.get_future();
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(run_on(strand, take(q, 5)).size(), 5u);  // 3 left: below the bound
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(got.get());
    EXPECT_FALSE(q.full());

    // A producer whose peer never reads gives up after its patience.
    for (int i = 0; i < 2; ++i) q.push_ordered(std::string(100, 'z'));
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(run_on(strand, wait_for_room(q, 50ms)));

    // Twice the bound overflows as a closing queue would.
    for (int i = 0; i < 3; ++i) q.push_ordered(std::string(100, 'q'));
    EXPECT_EQ(q.push_ordered(std::string(100, 'q')), net::SendQueue::Push::overflow);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(q.full());
}

namespace {

asio::awaitable<std::vector<std::string>> take_entries(net::SendQueue& q, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto e = co_await q.recv_entry();
        if (!e) break;
        out.push_back(e->text + "/" + std::to_string(e->replaced));
    }
    co_return out;
}

std::vector<std::string> texts(const std::vector<net::SendQueue::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

}  // namespace

TEST(SendQueue, CoalescedTextsWaitInOrderUpToTheBoundThenTheNewestReplacesTheOneInTheSlot) {
    net::start_runtime();
    // Room for exactly three coalesced texts of two bytes ("L1".."L9").
    net::SendQueue q(net::new_strand(), 3 * (2 + COST), net::Overflow::coalesce);
    std::vector<std::pair<int, net::Fate>> told;
    auto watch = [&told](int n) { return [&told, n](net::Fate f) { told.emplace_back(n, f); }; };
    for (int n = 1; n <= 7; ++n) {
        auto put = q.push_coalesced("lvl", "L" + std::to_string(n), watch(n));
        EXPECT_EQ(put.result, net::SendQueue::Push::queued);
        EXPECT_EQ(static_cast<bool>(put.replaced), n >= 5) << n;  // 4 takes the empty slot
        if (put.replaced) put.replaced(net::Fate::replaced);
    }
    EXPECT_EQ(told, (std::vector<std::pair<int, net::Fate>>{
                        {4, net::Fate::replaced}, {5, net::Fate::replaced}, {6, net::Fate::replaced}}));
    EXPECT_EQ(q.coalesced(), 7u);
    EXPECT_EQ(q.replaced(), 3u);

    auto left = q.stop_coalescing();
    EXPECT_EQ(texts(left), (std::vector<std::string>{"L1", "L2", "L3", "L7"}));  // the newest last
    EXPECT_EQ(left.back().replaced, 3u);
    EXPECT_FALSE(q.coalescing());
    EXPECT_EQ(q.push_coalesced("lvl", "L8").result, net::SendQueue::Push::dropped);
    EXPECT_TRUE(q.stop_coalescing().empty());
}

TEST(SendQueue, TheWriterTakesOrderedTextsFirstThenTheSlotAndAStopLeavesTheOtherTexts) {
    net::start_runtime();
    auto strand = net::new_strand();
    net::SendQueue q(strand, 3 * (2 + COST), net::Overflow::coalesce);
    for (int n = 1; n <= 6; ++n) q.push_coalesced("lvl", "L" + std::to_string(n));
    EXPECT_EQ(run_on(strand, take_entries(q, 4)), (std::vector<std::string>{"L1/0", "L2/0", "L3/0", "L6/2"}));

    // Once the slot is out, texts wait in order again. A frame of another kind pushed in order
    // waits among them; past the bound it is still taken while the backlog is below the bound,
    // and it stays for the writer when the queue stops coalescing.
    q.push_coalesced("lvl", "L7");
    q.push_ordered(std::string(1000, 'f'));
    q.push_coalesced("lvl", "L8");  // past the bound: to the slot
    EXPECT_EQ(q.latest_waiting(), 1u);
    EXPECT_EQ(texts(q.stop_coalescing()), (std::vector<std::string>{"L7", "L8"}));
    q.close();
    EXPECT_EQ(run_on(strand, take(q, 5)), std::vector<std::string>{std::string(1000, 'f')});
}
