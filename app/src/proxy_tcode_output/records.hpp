#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/serial_port.hpp"

// The shared records of serial T-Code output.
//
// Lock order: SERIAL_GATE before OPEN_PORTS and before PROBE_CACHE; OPEN_PORTS and
// PROBE_CACHE are never held together. None of them is held across a co_await: the gate is
// only ever taken inside a job on the blocking pool.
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

// A connected board.
struct OpenPort {
    std::string port;
    std::string info;
    platform::SerialPort handle;  // dropping the record closes the port
    std::uint32_t write_failures = 0;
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

// Connected ports by path. Held across each write and its flush.
Guarded<std::map<std::string, OpenPort>>& OPEN_PORTS();
// The last listing answered by GET "/tcode/ports".
Guarded<std::optional<ProbeCache>>& PROBE_CACHE();
// Orders listings, connects and disconnects; writes never take it.
std::mutex& SERIAL_GATE();

// Empties PROBE_CACHE.
void clear_probe_cache();

// The durations of probing and identifying. Tests shorten them; the product uses the defaults.
struct Timings {
    std::chrono::milliseconds open_timeout{200};   // fast probe, connect, and an open port's writes
    std::chrono::milliseconds fast_window{200};    // reads of the fast probe
    std::chrono::milliseconds cycle_timeout{250};  // deep probe and connect identify cycles
    std::chrono::milliseconds cycle_window{2500};  // identify cycles per port
    std::chrono::milliseconds deep_budget{6000};   // the whole deep pass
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
