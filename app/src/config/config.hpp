#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.hpp"  // HelperConfig and its file text

// The persisted configuration "helper-config.json" with the pairing token.
namespace config {

// Loads or creates the configuration in the given directory; makes a token when none is stored.
void init(const std::filesystem::path& directory);

std::string token();
bool lan_mode();
void set_lan_mode(bool on);
// Request-body logging for at most 120 minutes (0 = off); returns the end time in unix seconds.
std::uint64_t set_debug_logging(std::uint64_t minutes);
bool debug_logging_active();

}  // namespace config

// Internal: exposed for tests only.
namespace config::testing {

// Replaces the wall clock that the request-body logging end time is measured on.
// Set it before any other thread uses the store; an empty function restores the real clock.
void set_clock(std::function<std::chrono::system_clock::time_point()> now);

// A copy of the whole record in memory.
HelperConfig snapshot();

}  // namespace config::testing

// Internal: for tests only, which start each case from a process that has loaded nothing.
namespace config::testing {
// Empties the record, forgets its file path (the next init sets it) and restores the wall clock.
void forget_store();
}  // namespace config::testing
