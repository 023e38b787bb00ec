#include "net/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/logger.hpp"

namespace net {

namespace {

// The run time: one event loop per thread. A connection's strand lives on one loop for its whole
// life, so its reads, writes and timers never wait on another thread's queue; loops are given to
// new strands in turn.
struct Loop {
    asio::io_context context{1};  // run by one thread
    std::atomic<int> connections{0};
};

struct Loops {
    explicit Loops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) all.push_back(std::make_unique<Loop>());
    }
    std::vector<std::unique_ptr<Loop>> all;
    std::atomic<std::size_t> next{0};

    // The loop of an executor; the home loop for one that is on none of them.
    Loop& of(const asio::any_io_executor& ex) {
        const auto* context = &asio::query(ex, asio::execution::context);
        for (auto& loop : all)
            if (&loop->context == context) return *loop;
        return *all.front();
    }
};

std::atomic<std::size_t> requested_threads{0};

Loops& loops() {
    // Process-wide and never destroyed: run-time threads may still be running at exit.
    static auto& l = *new Loops([] {
        const std::size_t asked = requested_threads.load();
        return asked != 0 ? asked : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    }());
    return l;
}

// Keep the run time's work guards reachable for leak checkers; they are never released.
void* volatile work_guard_root = nullptr;
void* volatile blocking_guard_root = nullptr;

}  // namespace

asio::io_context& io() { return loops().all.front()->context; }

void make_io_services(asio::io_context& context) {
    // Constructing them creates the services; the objects themselves hold no descriptor.
    const asio::ip::tcp::socket socket(context);
    const asio::steady_timer timer(context);
}

std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

void run_loop(asio::io_context& context, const char* area) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            logger::write_line(std::string(area) + " event loop error: " + failure_text(std::current_exception()));
        }
    }
}

asio::io_context& blocking_pool() {
    static auto& pool = *new asio::io_context();
    static std::once_flag once;
    std::call_once(once, [] {
        make_io_services(pool);
        // Lives for the whole process, like the loops; its threads are never joined.
        static auto* guard = new auto(asio::make_work_guard(pool));
        blocking_guard_root = guard;
        for (int i = 0; i < 4; ++i) std::thread([] { run_loop(pool, "[helper]"); }).detach();
    });
    return pool;
}

void start_runtime(std::size_t threads) {
    static std::once_flag once;
    std::call_once(once, [threads] {
        if (threads != 0) requested_threads = threads;
        auto& l = loops();
        using Guard = decltype(asio::make_work_guard(l.all.front()->context));
        auto* guards = new std::vector<Guard>();
        work_guard_root = guards;
        // The run time lives for the whole process; its threads are never joined.
        // Every loop's services exist before anything is served: a connection handed to a loop
        // that had none yet would otherwise make them then, and fail when descriptors run out.
        for (auto& loop : l.all) make_io_services(loop->context);
        blocking_pool();
        for (auto& loop : l.all) {
            guards->push_back(asio::make_work_guard(loop->context));
            std::thread([c = &loop->context] {
                // A loop's lines go out behind the work under way, and before any answer.
                logger::hold_lines_on_this_thread([c] { asio::post(*c, [] { logger::flush_this_thread(); }); });
                run_loop(*c, "[helper]");
            }).detach();
        }
    });
}

asio::strand<asio::io_context::executor_type> new_strand() {
    auto& l = loops();
    const std::size_t i = l.next.fetch_add(1, std::memory_order_relaxed) % l.all.size();
    return asio::make_strand(l.all[i]->context);
}

asio::strand<asio::io_context::executor_type> home_strand() { return asio::make_strand(io()); }

asio::strand<asio::io_context::executor_type> connection_strand(const asio::any_io_executor& accepting) {
    auto& l = loops();
    Loop* pick = &l.of(accepting);
    int fewest = pick->connections.load(std::memory_order_relaxed);
    if (fewest >= LIGHT_LOAD) {
        for (auto& loop : l.all) {
            const int n = loop->connections.load(std::memory_order_relaxed);
            if (n < fewest) {
                fewest = n;
                pick = loop.get();
            }
        }
    }
    return asio::make_strand(pick->context);
}

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

LoopShare::LoopShare(const asio::any_io_executor& ex) : count_(&loops().of(ex).connections) {
    count_->fetch_add(1, std::memory_order_relaxed);
}

LoopShare::~LoopShare() { count_->fetch_sub(1, std::memory_order_relaxed); }

}  // namespace net
