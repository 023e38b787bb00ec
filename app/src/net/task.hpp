#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace asio = boost::asio;

namespace net {

// A coroutine started on its own executor (normally a strand) that can be aborted.
// Aborting emits a terminal cancellation, dispatched to the task's executor, so the
// operation the task is waiting on ends with operation_aborted and the task unwinds.
class Task {
public:
    Task() = default;
    void abort() const;
    // True once the coroutine has returned (or was aborted and unwound).
    bool finished() const;
    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    friend Task spawn(asio::any_io_executor, asio::awaitable<void>, std::function<void(std::exception_ptr)>);
    std::shared_ptr<State> state_;
};

// Starts aw on ex. on_exit runs on ex when the coroutine ends, with its exception if any. Every
// task names its exit: a task that fails ends alone, but never without a trace (log_failure).
Task spawn(asio::any_io_executor ex, asio::awaitable<void> aw, std::function<void(std::exception_ptr)> on_exit);

// Starts aw on a new strand of the shared run time.
Task spawn(asio::awaitable<void> aw, std::function<void(std::exception_ptr)> on_exit);

// The exit of a task whose failure ends only that task: an escaping exception is written through
// the log sink as one line, `line` ("[tcode] client task failed: ") followed by the exception's
// text (net::failure_text).
std::function<void(std::exception_ptr)> log_failure(std::string line);

}  // namespace net
