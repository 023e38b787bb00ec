#pragma once
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ring.hpp"

namespace asio = boost::asio;

namespace net {

// Wakes the one task that waits on it, from any thread. A ring while nobody waits is kept for the
// next wait (one at most), so a ring between a waiter's last look at its queue and its wait is
// never lost; a waiter may wake to find nothing new and simply waits again. The waiter resumes
// on the executor given here (its strand).
class Doorbell {
public:
    explicit Doorbell(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Any thread; never runs the waiter inline: it resumes through its loop's queue.
    void ring() {
        if (auto waiter = st_->take_or_keep()) waiter->post(st_->ex);
    }

    // Any thread. When the waiter's strand is idle and the calling thread runs that strand's
    // loop, the waiter runs here, up to its next wait, before this returns (one hop less on the
    // way out); otherwise as ring(). The caller must hold no lock that the waiter may take.
    void ring_here() {
        if (auto waiter = st_->take_or_keep()) waiter->dispatch(st_->ex);
    }

    // Until the next ring; false when the waiting task was cancelled meanwhile.
    asio::awaitable<bool> wait() {
        if (!st_->take_kept()) {
            // Named first: gcc 12 destroys a temporary with a destructor inside a co_await
            // expression twice (here a second release of the state).
            Initiate initiate{st_};
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        co_return cs.cancelled() == asio::cancellation_type::none;
    }

private:
    // The waiting task's completion handler, resumed once.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void post(const asio::any_io_executor& ex) = 0;
        virtual void dispatch(const asio::any_io_executor& ex) = 0;
    };
    template <class Handler>
    struct WaiterOf final : Waiter {
        explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
        void post(const asio::any_io_executor& ex) override { asio::post(ex, std::move(handler)); }
        void dispatch(const asio::any_io_executor& ex) override { asio::dispatch(ex, std::move(handler)); }
        Handler handler;
    };

    struct State {
        explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
        const asio::any_io_executor ex;
        std::mutex mu;
        bool kept = false;               // rung while nobody waited
        std::unique_ptr<Waiter> waiter;  // the task that waits, when one does

        // The waiter to resume, or none (then the ring is kept).
        std::unique_ptr<Waiter> take_or_keep() {
            std::lock_guard lk(mu);
            if (!waiter) kept = true;
            return std::move(waiter);
        }
        bool take_kept() {
            std::lock_guard lk(mu);
            return std::exchange(kept, false);
        }
    };

    // The waiting task's cancellation resumes it (the state may be gone by then).
    struct Cancel {
        std::weak_ptr<State> weak;
        void operator()(asio::cancellation_type) const {
            auto st = weak.lock();
            if (!st) return;
            std::unique_ptr<Waiter> waiter;
            {
                std::lock_guard lk(st->mu);
                waiter = std::move(st->waiter);
            }
            if (waiter) waiter->post(st->ex);
        }
    };

    struct Initiate {
        std::shared_ptr<State> st;
        template <class Handler>
        void operator()(Handler&& handler) const {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{st});
            auto waiter = std::make_unique<WaiterOf<std::decay_t<Handler>>>(std::move(handler));
            std::unique_lock lk(st->mu);
            if (std::exchange(st->kept, false)) {  // rung since wait() looked
                lk.unlock();
                waiter->post(st->ex);
                return;
            }
            st->waiter = std::move(waiter);
        }
    };

    std::shared_ptr<State> st_;
};

}  // namespace net
