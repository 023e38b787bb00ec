#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The periodic check for a newer release: fetches the release manifest over HTTPS,
// compares its version with the running one and keeps the known update in memory.
namespace updater {

// The update that is known: both fields present, or both absent.
struct UpdateStatus {
    std::optional<std::string> latest_version;
    std::optional<std::string> download_url;
};

struct Downloads {
    std::string macos;
    std::string windows;
    std::string linux;
};

struct Manifest {
    std::string version;
    Downloads downloads;
};

// Three unsigned 32-bit numbers, compared major first.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "1.2.3": exactly three parts of decimal digits, each optionally led by "+", each within 32 bits.
std::optional<Version> parse_version(std::string_view text);

// The strict manifest reader. On failure returns nullopt and puts the reason in `error`.
std::optional<Manifest> parse_manifest(std::string_view body, std::string& error);

// A copy of the process-wide status, taken under its lock.
UpdateStatus current_status();

// One check, blocking the calling thread for at most the request's 10 s time-out.
// True when the known update changed (appeared, was replaced, or disappeared).
bool check_once();

// Starts the update loop on a thread of its own and returns at once: wait 5 s, check,
// call `on_change` when the check reported a change, wait 6 h, repeat. `on_change`
// runs on the loop's thread.
void spawn_loop(std::function<void()> on_change);

// Runs one check on a thread of its own and calls `on_change` there when it reported a
// change (the tray's "Check for updates"). Returns at once.
void spawn_check(std::function<void()> on_change);

// Internal seams for tests: where the manifest is fetched and which CA bundle verifies
// the server (empty = the system's store), and the loop's two waits.
struct Endpoint {
    std::string base_url;  // "https://" + release host; the path "/helper/latest.json" is appended
    std::string ca_file;
};
Endpoint& endpoint();

struct LoopTiming {
    std::chrono::milliseconds first_wait{5000};
    std::chrono::milliseconds period{21600 * 1000};
};
LoopTiming& loop_timing();

// For tests only, which start each case from a process that has checked nothing: no known
// update, and the product's endpoint and waits; loops started before it end at their next step.
void forget_status();

}  // namespace updater
