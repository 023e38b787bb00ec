#pragma once
#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <span>
#include <system_error>

// Random bytes from the operating system.
namespace platform {

// Fills the buffer; returns the operating system's error when it has no random bytes to give.
std::error_code try_random_bytes(std::span<std::byte> out);

// Fills the buffer, or ends the process with "getrandom: OS entropy unavailable: <error>"
// on standard error. For start-up only, where nothing can run without the bytes.
void random_bytes(std::span<std::byte> out);

}  // namespace platform

// Internal: exposed for tests only.
namespace platform::testing {

// Replaces the getrandom(2) call (same contract: bytes filled or -1 with errno set).
// An empty function restores the real call.
void set_getrandom(std::function<ssize_t(void* buf, std::size_t len, unsigned flags)> fn);

}  // namespace platform::testing
