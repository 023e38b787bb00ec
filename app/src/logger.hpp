#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one log sink: every line goes to standard output, the log file and the in-memory ring.
namespace logger {

// Stamps the message with the UTC time of day and writes the line to all three places.
// Never fails towards the caller; safe to call while holding other locks.
void write_line(std::string_view message);

// $HOME/Library/Logs/Sorvalinth/helper.log, or nothing when HOME is unset.
std::optional<std::filesystem::path> log_file_path();

// The last min(n, size) lines of the ring, oldest first.
std::vector<std::string> recent(std::size_t n);

}  // namespace logger

// Internal: exposed for tests only.
namespace logger::testing {

// The line that write_line builds for a message stamped at the given wall-clock instant.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace logger::testing
