#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "net/await.hpp"

namespace asio = boost::asio;

namespace net {

// Wakes the one task that waits on it, from any thread. A ring while nobody waits is kept for the
// next wait (one at most), so a ring between a waiter's last look at its queue and its wait is
// never lost; a waiter may wake to find nothing new and simply waits again. The waiter resumes
// on its own executor with one hop.
class Doorbell {
public:
    explicit Doorbell(asio::any_io_executor ex) : bell_(std::move(ex), 1) {}

    // Any thread; never waits and never runs the waiter inline.
    void ring() { bell_.try_send(boost::system::error_code{}); }

    // Until the next ring; false when the waiting task was cancelled meanwhile.
    asio::awaitable<bool> wait() {
        auto [ec] = co_await bell_.async_receive(tuple_awaitable);
        (void)ec;  // a ring, or the cancellation that the state below tells
        auto cs = co_await asio::this_coro::cancellation_state;
        co_return cs.cancelled() == asio::cancellation_type::none;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace net
