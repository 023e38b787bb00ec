#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "platform/serial_port.hpp"

namespace asio = boost::asio;

// The shared records of serial T-Code output.
//
// Lock order: SERIAL_GATE before OPEN_PORTS, before PROBE_CACHE and before a port's own `line`
// lock. OPEN_PORTS is held only for a look-up, an insert or a removal, never across port
// input or output, and is never held together with PROBE_CACHE or with a port's `line`. None
// of them is held across a co_await: the gate and the `line` locks are only ever taken inside
// jobs on the blocking pool or on the write threads.
namespace proxy_tcode_output {

// One listed USB serial port.
struct TCodeDevice {
    std::string port;
    std::string name;
    std::string info;
    std::vector<std::string> axes;
    bool needs_firmware = false;
    bool blocked = false;
    bool unidentified = false;

    bool operator==(const TCodeDevice&) const = default;
};
void to_json(nlohmann::json& j, const TCodeDevice& d);

// A connected board, shared by OPEN_PORTS and the writes and closes under way on it. `port`
// and `info` never change; the port itself is under `line`, so that a slow board holds only
// its own writes.
struct OpenPort {
    OpenPort(std::string port_path, std::string info_line, platform::SerialPort open_port);

    const std::string port;
    const std::string info;
    std::mutex line;                             // one write, flush or close at a time
    std::optional<platform::SerialPort> handle;  // under `line`; none once closed
    std::uint32_t write_failures = 0;            // under `line`
    // Set, once, by the disconnect or drop that closes the port, before it waits for `line`:
    // writes that have not started yet answer "no such deviceId" instead of writing.
    std::atomic<bool> closing{false};
    // The port's writes, one after the other in arrival order; a queued write holds no thread.
    asio::strand<asio::io_context::executor_type> writes;
};

struct ProbeCache {
    std::vector<TCodeDevice> devices;
    std::chrono::steady_clock::time_point taken_at;
};

template <class T>
struct Guarded {
    std::mutex mutex;
    T value;
};

// Connected ports by path. A record stays in the map until its port is closed.
Guarded<std::map<std::string, std::shared_ptr<OpenPort>>>& OPEN_PORTS();
// The last listing answered by GET "/tcode/ports".
Guarded<std::optional<ProbeCache>>& PROBE_CACHE();
// Orders listings, connects and disconnects; writes never take it.
std::mutex& SERIAL_GATE();

// The threads for writes to open ports, apart from the blocking pool, so that writes waiting
// on slow boards never keep listings, connects and disconnects from a thread. Each port's
// writes run on a strand of its own here: a port occupies at most one of these threads at a
// time. Started on first use; they live for the whole process.
asio::io_context& write_context();

// Empties PROBE_CACHE.
void clear_probe_cache();

// The durations of probing and identifying. Tests shorten them; the product uses the defaults.
struct Timings {
    std::chrono::milliseconds open_timeout{200};    // fast probe, connect, and an open port's writes
    std::chrono::milliseconds fast_window{200};     // reads of the fast probe
    std::chrono::milliseconds cycle_timeout{250};   // deep probe and connect identify cycles
    std::chrono::milliseconds cycle_window{2500};   // identify cycles per port
    std::chrono::milliseconds deep_budget{6000};    // the whole deep pass
    std::chrono::milliseconds write_ceiling{2000};  // the longest any one write request may take
};
Timings timings();

// The monotonic clock of the probe cache's age.
std::chrono::steady_clock::time_point cache_now();

}  // namespace proxy_tcode_output

// Internal: exposed for tests only.
namespace proxy_tcode_output::testing {
void set_timings(const Timings& t);
// An empty function restores steady_clock.
void set_cache_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace proxy_tcode_output::testing
