#include "net/task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "log/logger.hpp"
#include "net/runtime.hpp"

namespace net {

struct Task::State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    asio::cancellation_signal signal;  // touched only on ex
    std::atomic<bool> done{false};
    bool abort_requested = false;  // touched only on ex
};

Task spawn(asio::any_io_executor ex, asio::awaitable<void> aw, std::function<void(std::exception_ptr)> on_exit) {
    // The coroutine's teardown on ex still touches the signal after its completion handler has
    // let go of the state, so the last handle (often dropped on another thread) deletes the state
    // on ex, after that teardown.
    auto st = std::shared_ptr<Task::State>(new Task::State(ex), [](Task::State* s) {
        auto target = s->ex;
        asio::post(target, [s] { delete s; });
    });
    Task t;
    t.state_ = st;
    // Start through dispatch so the slot is bound before any abort can be emitted on ex.
    asio::dispatch(ex, [st, aw = std::move(aw), on_exit = std::move(on_exit)]() mutable {
        if (st->abort_requested) {
            st->done = true;
            return;
        }
        asio::co_spawn(
            st->ex, std::move(aw),
            asio::bind_cancellation_slot(st->signal.slot(), [st, on_exit = std::move(on_exit)](std::exception_ptr e) {
                st->done = true;
                if (on_exit) on_exit(e);
            }));
    });
    return t;
}

Task spawn(asio::awaitable<void> aw, std::function<void(std::exception_ptr)> on_exit) {
    return spawn(new_strand(), std::move(aw), std::move(on_exit));
}

std::function<void(std::exception_ptr)> log_failure(std::string line) {
    return [line = std::move(line)](std::exception_ptr e) {
        if (e) logger::write_line(line + failure_text(e));
    };
}

void Task::abort() const {
    if (!state_) return;
    auto st = state_;
    asio::dispatch(st->ex, [st] {
        st->abort_requested = true;
        if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool Task::finished() const { return !state_ || state_->done.load(); }

}  // namespace net
