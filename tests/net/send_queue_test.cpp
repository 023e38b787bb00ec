// The bounded send queue: order of ordered texts and newest values, the two overflow policies,
// and the producer's wait for room.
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
