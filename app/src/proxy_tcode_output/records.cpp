#include "proxy_tcode_output/records.hpp"

namespace proxy_tcode_output {

void to_json(nlohmann::json& j, const TCodeDevice& d) {
    j = nlohmann::json{{"port", d.port},       {"name", d.name},       {"info", d.info},
                       {"axes", d.axes},       {"needs_firmware", d.needs_firmware},
                       {"blocked", d.blocked}, {"unidentified", d.unidentified}};
}

OpenPort::OpenPort(std::string port_path, std::string info_line, platform::SerialPort open_port)
    : port(std::move(port_path)),
      info(std::move(info_line)),
      handle(std::move(open_port)),
      writes(asio::make_strand(write_pool())) {}

// Process-wide and never destroyed: blocking jobs may still run at exit.
Guarded<std::map<std::string, std::shared_ptr<OpenPort>>>& OPEN_PORTS() {
    static auto& rec = *new Guarded<std::map<std::string, std::shared_ptr<OpenPort>>>();
    return rec;
}

asio::thread_pool& write_pool() {
    // Four boards can be mid-write at once; a fifth port's write waits for a thread, at most
    // one write's bound.
    static auto& pool = *new asio::thread_pool(4);
    return pool;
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
    std::function<std::chrono::steady_clock::time_point()> clock;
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

std::chrono::steady_clock::time_point cache_now() {
    std::function<std::chrono::steady_clock::time_point()> clock;
    {
        std::lock_guard lock(seams().mutex);
        clock = seams().clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

namespace testing {
void set_timings(const Timings& t) {
    std::lock_guard lock(seams().mutex);
    seams().timings = t;
}
void set_cache_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(seams().mutex);
    seams().clock = std::move(clock);
}
}  // namespace testing

}  // namespace proxy_tcode_output
