#include "net/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace net {

namespace {
// Keeps the run time's work guard reachable for leak checkers; it is never released.
void* volatile work_guard_root = nullptr;
}  // namespace

asio::io_context& io() {
    // Process-wide and never destroyed: run-time threads may still be running at exit.
    static auto& ctx = *new asio::io_context();
    return ctx;
}

asio::thread_pool& blocking_pool() {
    static auto& pool = *new asio::thread_pool(4);
    return pool;
}

void start_runtime(std::size_t threads) {
    static std::once_flag once;
    std::call_once(once, [threads] {
        std::size_t n = threads != 0 ? threads : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
        // The run time lives for the whole process; its threads are never joined.
        static auto* guard = new auto(asio::make_work_guard(io()));
        work_guard_root = guard;
        for (std::size_t i = 0; i < n; ++i) std::thread([] { io().run(); }).detach();
    });
}

asio::strand<asio::io_context::executor_type> new_strand() { return asio::make_strand(io()); }

}  // namespace net
