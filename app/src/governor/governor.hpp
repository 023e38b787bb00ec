#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

// The dead-man governor: the last commanded level and when it was noted.
namespace governor {

// Clamps the level to 0..100, records it with the current monotonic instant, returns it.
std::int64_t note(std::int64_t level);

// True once after 300 s without a note while the last level is above 0. Writes no line: the
// stop that follows does, once it knows what became of it (report_deadman_stop).
bool deadman_tripped();

// What became of the stop that a trip sent.
enum class StopFate {
    reached_page,     // written to the live page's socket
    queued_for_poll,  // no live page took it: it waits for "/lovense-poll"
    replaced,         // a newer command took its place before the page read it
    waiting,          // a page is connected but has not read it yet
};
// The trip's line, saying what became of its stop; "forcing stop" only when it reached the page.
void report_deadman_stop(StopFate fate);

}  // namespace governor

// Internal: exposed for tests only.
namespace governor::testing {

// Replaces the monotonic clock. Set it before the first note or trip test of the process
// (the record takes its first instant from it); an empty function restores the real clock.
void set_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace governor::testing

// Internal: for tests only, which start each case from a process that has noted nothing.
namespace governor::testing {
// Level 0 noted now, on the real clock, which it restores.
void forget_level();
}  // namespace governor::testing
