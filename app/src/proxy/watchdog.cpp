#include "proxy/watchdog.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "governor/governor.hpp"
#include "net/await.hpp"
#include "page/lovense.hpp"
#include "proxy_handy_emu/server.hpp"

namespace proxy {

namespace asio = boost::asio;

namespace {
std::chrono::milliseconds& watchdog_period() {
    static auto& p = *new std::chrono::milliseconds(std::chrono::seconds(15));
    return p;
}

// True once the task was aborted.
asio::awaitable<bool> aborted() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

// How long the watchdog waits for a connected page to read the stop before it says so.
constexpr auto kStopWait = std::chrono::seconds(1);

governor::StopFate stop_fate(net::Fate fate) {
    switch (fate) {
        case net::Fate::sent:
            return governor::StopFate::reached_page;
        case net::Fate::replaced:
            return governor::StopFate::replaced;
        case net::Fate::left:
            break;
    }
    return governor::StopFate::queued_for_poll;
}

// The Lovense stop's fate, told by its watch from any thread.
struct StopOutcome {
    explicit StopOutcome(const asio::any_io_executor& ex) : timer(ex, kStopWait) {}
    std::mutex mutex;
    bool known = false;
    asio::steady_timer timer;  // cancelled (on its executor) once the fate is known
};

}  // namespace

asio::awaitable<void> deadman_stop() {
    auto outcome = std::make_shared<StopOutcome>(co_await asio::this_coro::executor);
    net::Watch watch = [outcome](net::Fate fate) {
        governor::report_deadman_stop(stop_fate(fate));
        {
            std::lock_guard lock(outcome->mutex);
            outcome->known = true;
        }
        asio::post(outcome->timer.get_executor(), [outcome] { outcome->timer.cancel(); });
    };
    page::forward(0, std::move(watch));      // never suspends, never fails
    co_await proxy_handy_emu::force_stop();  // does nothing when no Handy motion runs
    // The cancel is posted to this task's executor, so it cannot come between the look and the wait.
    {
        std::lock_guard lock(outcome->mutex);
        if (outcome->known) co_return;
    }
    if (co_await aborted()) co_return;
    co_await outcome->timer.async_wait(net::tuple_awaitable);
    std::lock_guard lock(outcome->mutex);
    if (!outcome->known) governor::report_deadman_stop(governor::StopFate::waiting);
}

asio::awaitable<void> deadman_watchdog() {
    // Failure policy: nothing here fails; the task runs until the process ends (or is aborted).
    // An abort ends a wait, never throws: the task looks at its cancellation state itself.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = watchdog_period();
    auto due = std::chrono::steady_clock::now();  // first check at once
    for (;;) {
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(net::tuple_awaitable);
        // An abort that came while the tick's completion was on its way cancelled nothing.
        if (ec || co_await aborted()) co_return;
        due += period;  // ticks that fell due during a stop come back to back
        if (!governor::deadman_tripped()) continue;
        co_await deadman_stop();
        if (co_await aborted()) co_return;
    }
}

}  // namespace proxy

namespace proxy::testing {
void set_watchdog_period(std::chrono::milliseconds period) { watchdog_period() = period; }
}  // namespace proxy::testing
