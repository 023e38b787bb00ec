#include "proxy/watchdog.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "governor.hpp"
#include "net/await.hpp"
#include "proxy/lovense.hpp"
#include "proxy_handy_emu/server.hpp"

namespace proxy {

namespace asio = boost::asio;

namespace {
std::chrono::milliseconds& watchdog_period() {
    static auto& p = *new std::chrono::milliseconds(std::chrono::seconds(15));
    return p;
}
}  // namespace

asio::awaitable<void> deadman_stop() {
    forward(0);                               // never suspends, never fails
    co_await proxy_handy_emu::force_stop();  // does nothing when no Handy motion runs
}

asio::awaitable<void> deadman_watchdog() {
    // Failure policy: nothing here fails; the task runs until the process ends (or is aborted).
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = watchdog_period();
    auto due = std::chrono::steady_clock::now();  // first check at once
    for (;;) {
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(net::tuple_awaitable);
        if (ec) co_return;
        due += period;  // ticks that fell due during a stop come back to back
        if (governor::deadman_tripped()) co_await deadman_stop();
    }
}

}  // namespace proxy

namespace proxy::testing {
void set_watchdog_period(std::chrono::milliseconds period) { watchdog_period() = period; }
}  // namespace proxy::testing
