#pragma once
#include <cstddef>
#include <functional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

// The one multi-threaded run time of the core, and its pool for blocking work.
namespace net {

// The shared io_context; created on first use.
asio::io_context& io();

// Starts the run time's threads (once; later calls do nothing). 0 = a default count.
void start_runtime(std::size_t threads = 0);

// A new strand on the shared io_context: one per connection or task.
asio::strand<asio::io_context::executor_type> new_strand();

// Pool for blocking work (serial ports, curl, name resolution).
asio::thread_pool& blocking_pool();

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
