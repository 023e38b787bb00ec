#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

// The dead-man governor: the last commanded level and when it was noted.
namespace governor {

// Clamps the level to 0..100, records it with the current monotonic instant, returns it.
std::int64_t note(std::int64_t level);

// True once after 300 s without a note while the last level is above 0.
bool deadman_tripped();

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
