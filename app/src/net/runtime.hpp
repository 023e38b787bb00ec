#pragma once
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

// The one multi-threaded run time of the core, and its pool for blocking work.
namespace net {

// The run time is one event loop per thread (2 to 4 by the core count). A strand lives on one
// loop for its whole life.

// The first loop, the home of every listener; created on first use.
asio::io_context& io();

// Starts the run time's threads (once; later calls do nothing). 0 = a default count.
void start_runtime(std::size_t threads = 0);

// A new strand for a task: the loops take turns.
asio::strand<asio::io_context::executor_type> new_strand();

// A strand on the home loop, for a listener and its accept loop.
asio::strand<asio::io_context::executor_type> home_strand();

// Up to this many live connections a loop keeps every connection it accepts; past it a new one
// goes to the loop with the fewest, when that one has fewer. So a light load (a page and a few
// games) is served by one thread, and a command crosses from a game to the page without waking
// another, while a heavy load spreads over every loop.
inline constexpr int LIGHT_LOAD = 8;

// The strand for a connection accepted by an accept loop running on `accepting`.
asio::strand<asio::io_context::executor_type> connection_strand(const asio::any_io_executor& accepting);

// Counts a live connection on the loop of its executor while it exists.
class LoopShare {
public:
    explicit LoopShare(const asio::any_io_executor& ex);
    ~LoopShare();
    LoopShare(const LoopShare&) = delete;
    LoopShare& operator=(const LoopShare&) = delete;

private:
    std::atomic<int>* count_;
};

// Pool for blocking work (serial ports, curl, name resolution): four threads, made on first use.
asio::io_context& blocking_pool();

// Makes the I/O services of a context now (its reactor with the descriptors it needs, and the
// socket and timer services), so that a later socket or timer never has to create one, which
// fails when the process is out of descriptors.
void make_io_services(asio::io_context& context);

// The exception's text: what() for a standard exception, else "unknown error".
std::string failure_text(std::exception_ptr e);

// Runs a context on the calling thread for good. An exception that a handler lets out is caught
// and logged, "{area} event loop error: {text}", and the loop runs on: no exception ever ends a
// loop thread, and so the process.
void run_loop(asio::io_context& context, const char* area);

// Lets the work that the calling task has just handed to other strands of its loop run before it
// goes on (a command on its way to the page, before the game hears OK): one hop through the
// loop's queue.
asio::awaitable<void> yield();

// Runs f on the executor ex and resumes the caller on its own executor with f's result.
template <class Executor, class F>
auto run_on(Executor ex, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // The lambda is named: gcc 12 destroys a capturing lambda temporary inside a co_await
    // expression twice (a double free of whatever it captured).
    auto job = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(ex, std::move(job), asio::use_awaitable);
}

// Runs f on the blocking pool and resumes the caller on its own executor with f's result.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    co_return co_await run_on(blocking_pool().get_executor(), std::move(f));
}

}  // namespace net
