// Channels, abortable tasks and the blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/clients.hpp"
#include "net/channel.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"

namespace {
template <class T>
T run_on_strand(std::function<asio::awaitable<T>()> f) {
    net::start_runtime();
    std::promise<T> p;
    asio::co_spawn(net::new_strand(), f(), [&](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return p.get_future().get();
}
}  // namespace

TEST(Channel, DeliversInOrderFromManyThreadsThenEndsWhenSendersGo) {
    net::start_runtime();
    auto strand = net::new_strand();
    auto [tx, rx] = net::make_channel<int>(strand);
    std::promise<std::vector<int>> got;
    asio::co_spawn(
        strand,
        [](net::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
            std::vector<int> out;
            while (auto v = co_await rx.recv()) out.push_back(*v);
            co_return out;
        }(std::move(rx)),
        [&](std::exception_ptr, std::vector<int> v) { got.set_value(std::move(v)); });

    constexpr int per_thread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < per_thread; ++i) EXPECT_TRUE(tx.send(t * per_thread + i));
        });
    for (auto& th : threads) th.join();
    tx = net::Sender<int>();  // last sender gone: the receiver drains and ends

    auto v = got.get_future().get();
    ASSERT_EQ(v.size(), 4u * per_thread);
    // Each sender's values arrive in its own order.
    std::vector<int> last(4, -1);
    for (int x : v) {
        int t = x / per_thread;
        EXPECT_GT(x, last[t]);
        last[t] = x;
    }
}

TEST(Channel, SendReportsAGoneReceiver) {
    net::start_runtime();
    auto [tx, rx] = net::make_channel<std::string>(net::new_strand());
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx.receiver_alive());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("b"));
    EXPECT_FALSE(tx.receiver_alive());
}

// A value sent with Ring::later and woken from another strand of the receiver's loop is taken
// before wake() returns: the idle receiver runs right there. A send that rings at once goes
// through the loop's queue, after the sender's handler.
TEST(Channel, AWakeOnTheReceiversLoopHandsTheValueOverBeforeItReturns) {
    net::start_runtime();
    auto strand = net::new_strand();
    auto channel = net::make_channel<int>(strand);
    auto& tx = channel.first;
    std::vector<int> got;  // touched on the loop's thread only, read here once the receiver ended
    std::promise<void> ended;
    asio::co_spawn(
        strand,
        [](net::Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
            while (auto v = co_await rx.recv()) got.push_back(*v);
        }(std::move(channel.second), got),
        [&](std::exception_ptr) { ended.set_value(); });

    struct Seen {
        bool taken = false;
        std::size_t after_wake = 0, after_plain_send = 0;
    };
    std::promise<Seen> seen;
    // Queued behind the receiver's start on the same loop, so the receiver waits by then.
    asio::post(asio::make_strand(strand.get_inner_executor()), [&] {
        Seen s;
        EXPECT_TRUE(tx.send(1, net::Ring::later));
        s.taken = tx.wake();
        s.after_wake = got.size();
        EXPECT_TRUE(tx.send(2));
        s.after_plain_send = got.size();
        seen.set_value(s);
    });
    const Seen s = seen.get_future().get();
    EXPECT_TRUE(s.taken);
    EXPECT_EQ(s.after_wake, 1u);
    EXPECT_EQ(s.after_plain_send, 1u);
    tx = net::Sender<int>();
    ended.get_future().wait();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, SendersCopyMoveAndCompareInEveryState) {
    net::start_runtime();
    auto channel = net::make_channel<int>(net::new_strand());
    auto& tx = channel.first;
    auto& rx = channel.second;
    net::Sender<int> empty;
    net::Sender<int> moved_from = tx;
    net::Sender<int> taker = std::move(moved_from);

    // Empty senders (default-made, moved from) copy, assign and compare without a channel.
    for (const net::Sender<int>* s : {&empty, &moved_from}) {
        net::Sender<int> copy = *s;
        EXPECT_FALSE(copy);
        EXPECT_FALSE(copy.send(1));
        EXPECT_FALSE(copy.receiver_alive());
        copy.close();  // nothing to close
        EXPECT_FALSE(copy.same_channel(*s));
        EXPECT_FALSE(copy.same_channel(tx));
        EXPECT_FALSE(tx.same_channel(copy));
        copy = *s;
        copy = copy;
        EXPECT_FALSE(copy);
        net::Sender<int> live = tx;
        live = *s;  // lets go of the channel, which stays open through tx and taker
        EXPECT_FALSE(live);
    }
    EXPECT_TRUE(taker.same_channel(tx));
    EXPECT_TRUE(tx.same_channel(tx));

    // Copies of a live sender count: the channel stays open until the last one goes.
    net::Sender<int> copy = tx;
    copy = copy;  // self-assignment keeps its count
    tx = net::Sender<int>();
    taker = empty;
    EXPECT_TRUE(copy.send(7));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
    copy = net::Sender<int>();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    auto end = run_on_strand<bool>([&]() -> asio::awaitable<bool> { co_return !(co_await rx.recv()).has_value(); });
    EXPECT_TRUE(end);
}

TEST(Channel, MovedFromReceiverIsEmptyAndSelfMoveKeepsTheChannel) {
    net::start_runtime();
    auto channel = net::make_channel<int>(net::new_strand());
    auto& tx = channel.first;
    auto& rx = channel.second;
    net::Receiver<int> other = std::move(rx);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    auto moved_from_ends = run_on_strand<bool>([&]() -> asio::awaitable<bool> { co_return !(co_await rx.recv()); });
    EXPECT_TRUE(moved_from_ends);
    EXPECT_TRUE(tx.receiver_alive());  // the moved-from one is no receiver of its own

    auto& same = other;
    other = std::move(same);
    EXPECT_TRUE(tx.receiver_alive());
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(other.try_recv(), std::optional<int>(3));
    rx = std::move(other);  // into the moved-from one: the channel goes along
    EXPECT_TRUE(tx.send(4));
    EXPECT_EQ(rx.try_recv(), std::optional<int>(4));
}

TEST(Task, AbortEndsAWaitingTask) {
    net::start_runtime();
    std::atomic<bool> ended{false};
    auto strand = net::new_strand();
    auto t = net::spawn(
        strand,
        [](std::atomic<bool>& ended) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            ended = ec == asio::error::operation_aborted;
        }(ended),
        net::log_failure("[test] task failed: "));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(t.finished());
    t.abort();
    EXPECT_TRUE(fakes::eventually([&] { return t.finished(); }));
    EXPECT_TRUE(ended);
}

TEST(Task, AbortOfAChannelReceiverEndsIt) {
    net::start_runtime();
    auto strand = net::new_strand();
    auto [tx, rx] = net::make_channel<int>(strand);
    std::atomic<bool> got_end{false};
    auto t = net::spawn(
        strand,
        [](net::Receiver<int> rx, std::atomic<bool>& got_end) -> asio::awaitable<void> {
            auto v = co_await rx.recv();
            got_end = !v.has_value();
        }(std::move(rx), got_end),
        net::log_failure("[test] task failed: "));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.abort();
    EXPECT_TRUE(fakes::eventually([&] { return t.finished(); }));
    EXPECT_TRUE(got_end);
}

// A task that fails writes its one line, whatever it threw, and only that task ends.
TEST(Task, AFailingTaskWritesItsLine) {
    net::start_runtime();
    auto t = net::spawn(
        []() -> asio::awaitable<void> {
            throw std::runtime_error("session exploded");
            co_return;
        }(),
        net::log_failure("[area] session failed: "));
    auto u = net::spawn(
        []() -> asio::awaitable<void> {
            throw 42;
            co_return;
        }(),
        net::log_failure("[area] other task failed: "));
    EXPECT_TRUE(fakes::eventually([&] { return t.finished() && u.finished(); }));
    EXPECT_TRUE(fakes::eventually([] { return fakes::log_count("[area] session failed: session exploded") == 1; }));
    EXPECT_TRUE(fakes::eventually([] { return fakes::log_count("[area] other task failed: unknown error") == 1; }));
}

TEST(Runtime, BlockingWorkRunsOffTheRunTimeAndResumesOnTheCaller) {
    auto result = run_on_strand<int>([]() -> asio::awaitable<int> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await net::run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        co_return co_await net::run_blocking([] { return 42; });
    });
    EXPECT_EQ(result, 42);
}

TEST(Runtime, BlockingWorkKeepsWhatItCapturedIntact) {
    // gcc 12 destroys a capturing lambda temporary inside a co_await expression twice; the work
    // here is named at the call site, and run_blocking must not make such a temporary itself.
    auto result = run_on_strand<std::string>([]() -> asio::awaitable<std::string> {
        std::string captured(100, 'x');
        auto work = [captured] { return captured + "!"; };
        co_return co_await net::run_blocking(std::move(work));
    });
    EXPECT_EQ(result, std::string(100, 'x') + "!");
}
