#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// The PatternV2 player: keyframes uploaded by a game, played by a 16 ms ticker that forwards
// only level changes through page::forward.
namespace proxy {

struct PatternAction {
    std::int64_t ts = 0;   // ms on the game's video time line
    std::int64_t pos = 0;  // percent, not clamped when read
    bool operator==(const PatternAction&) const = default;
};

struct PatternV2State {
    std::vector<PatternAction> actions;
    std::optional<std::chrono::steady_clock::time_point> anchor;  // last Play/Resume
    std::int64_t video_ms = 0;                                    // video time at the anchor
    std::int64_t last_sent = 0;                                   // -1 after Setup
    bool playing = false;
};

struct PatternV2 {
    std::mutex mutex;
    PatternV2State state;
};
PatternV2& PATTERN_V2();

// Reads the keyframe list of a "Setup" body (its "actions" value): whole or not at all, so an
// absent, non-array or partly invalid list gives an empty one. `body_text` is the raw body, used
// to refuse a keyframe that names a key twice.
std::vector<PatternAction> read_keyframes(const nlohmann::json& body, std::string_view body_text);

// The PatternV2 commands that the emulator's POST handler applies; each writes its own line.
void pattern_v2_setup(const nlohmann::json& body, std::string_view body_text);
void pattern_v2_play(std::string_view type, const nlohmann::json& body);  // "Play" or "Resume"
void pattern_v2_stop(std::string_view type);                              // "Stop" or "Pause"

// The level at video time t: the last keyframe's pos from its ts on, 0 before the first,
// else linear interpolation within the first pair a.ts <= t < b.ts; clamped to 0..100.
std::int64_t pattern_level(const std::vector<PatternAction>& actions, std::int64_t t);

// One tick: works out the level when a pattern plays and forwards it when it changed.
void pattern_v2_step();

// The PatternV2 ticker task (every 16 ms, first tick at once, late ticks caught up). While nothing
// plays it waits unscheduled; a Play or Resume wakes it on the schedule it started with. Runs on
// a strand (as net::spawn gives): the wake-up is posted there.
boost::asio::awaitable<void> pattern_v2_tick();

}  // namespace proxy

// Internal: exposed for tests only. Set before the ticker or any PatternV2 command runs.
namespace proxy::testing {
void set_pattern_clock(std::function<std::chrono::steady_clock::time_point()> now);
void set_pattern_period(std::chrono::milliseconds period);
// The tickers running, those of them waiting for a pattern to play, and the ticks taken by all.
struct TickerCounts {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t ticks = 0;
};
TickerCounts pattern_tickers();
}  // namespace proxy::testing
