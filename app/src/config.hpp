#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The persisted configuration "helper-config.json" with the pairing token.
namespace config {

struct HelperConfig {
    std::string token;
    bool lan_mode = false;
    std::uint64_t debug_log_until = 0;  // unix seconds, 0 = off

    bool operator==(const HelperConfig&) const = default;
};

// Loads or creates the configuration in the given directory; makes a token when none is stored.
void init(const std::filesystem::path& directory);

std::string token();
bool lan_mode();
void set_lan_mode(bool on);
// Request-body logging for at most 120 minutes (0 = off); returns the end time in unix seconds.
std::uint64_t set_debug_logging(std::uint64_t minutes);
bool debug_logging_active();

// Applies the file reader's rules to a file's text: the configuration, or nothing when unusable.
std::optional<HelperConfig> from_file_text(std::string_view text);

// The exact text that is written to the file for a configuration.
std::string to_file_text(const HelperConfig& cfg);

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
