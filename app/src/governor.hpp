#pragma once
#include <cstdint>

// The dead-man governor: the last commanded level and when it was noted.
namespace governor {

// Clamps the level to 0..100, records it with the current monotonic instant, returns it.
std::int64_t note(std::int64_t level);

// True once after 300 s without a note while the last level is above 0.
bool deadman_tripped();

}  // namespace governor
