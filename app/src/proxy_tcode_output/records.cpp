#include "proxy_tcode_output/records.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "base/clock_seam.hpp"
#include "net/runtime.hpp"

namespace proxy_tcode_output {

void to_json(nlohmann::json& j, const TCodeDevice& d) {
    j = nlohmann::json{{"port", d.port},
                       {"name", d.name},
                       {"info", d.info},
                       {"axes", d.axes},
                       {"needs_firmware", d.needs_firmware},
                       {"blocked", d.blocked},
                       {"unidentified", d.unidentified}};
}

OpenPort::OpenPort(std::string port_path, std::string info_line, platform::SerialPort open_port)
    : port(std::move(port_path)),
      info(std::move(info_line)),
      handle(std::move(open_port)),
      writes(asio::make_strand(write_context())) {}

// Process-wide and never destroyed: blocking jobs may still run at exit.
Guarded<std::map<std::string, std::shared_ptr<OpenPort>>>& OPEN_PORTS() {
    static auto& rec = *new Guarded<std::map<std::string, std::shared_ptr<OpenPort>>>();
    return rec;
}

namespace {
// Keeps the write threads' work guard reachable for leak checkers; it is never released.
void* volatile write_guard_root = nullptr;
}  // namespace

asio::io_context& write_context() {
    // Four boards can be mid-write at once; a fifth port's write waits for a thread, at most
    // one write's bound. (An io_context rather than a thread_pool: its strands fit in an
    // any_io_executor without a shared allocation.)
    static auto& ctx = *new asio::io_context();
    static std::once_flag once;
    std::call_once(once, [] {
        net::make_io_services(ctx);
        static auto* guard = new auto(asio::make_work_guard(ctx));
        write_guard_root = guard;
        for (int i = 0; i < 4; ++i) std::thread([] { net::run_loop(ctx, "[tcode-out]"); }).detach();
    });
    return ctx;
}

Guarded<std::optional<ProbeCache>>& PROBE_CACHE() {
    static auto& rec = *new Guarded<std::optional<ProbeCache>>();
    return rec;
}

std::mutex& SERIAL_GATE() {
    static auto& gate = *new std::mutex();
    return gate;
}

void clear_probe_cache() {
    auto& cache = PROBE_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.value.reset();
}

namespace {
struct Seams {
    std::mutex mutex;
    Timings timings;
    base::ClockSeam<std::chrono::steady_clock> clock;  // has a lock of its own
};
Seams& seams() {
    static auto& s = *new Seams();
    return s;
}
}  // namespace

Timings timings() {
    std::lock_guard lock(seams().mutex);
    return seams().timings;
}

std::chrono::steady_clock::time_point cache_now() { return seams().clock.now(); }

namespace testing {
void set_timings(const Timings& t) {
    std::lock_guard lock(seams().mutex);
    seams().timings = t;
}
void set_cache_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    seams().clock.set(std::move(clock));
}
}  // namespace testing

}  // namespace proxy_tcode_output
