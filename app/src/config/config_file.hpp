#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The file of the configuration store: the record it holds, reading it, the reasons it is
// refused, writing it.
namespace config {

struct HelperConfig {
    std::string token;
    bool lan_mode = false;
    std::uint64_t debug_log_until = 0;  // unix seconds, 0 = off

    bool operator==(const HelperConfig&) const = default;
};

// Applies the file reader's rules to a file's text: the configuration, or nothing when unusable.
std::optional<HelperConfig> from_file_text(std::string_view text);

// The exact text that is written to the file for a configuration.
std::string to_file_text(const HelperConfig& cfg);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Why the reader refused a file, in a few words for the log line. Reads SAX events only, so
// nothing of the file is built in memory, and names no value: the token is never logged.
std::string refusal_reason(std::string_view text);

// Moves a refused file aside to "<name>.refused" (replacing an older copy) before the new one is
// written, so its settings and token can still be looked up, and says so in the log.
void keep_refused(const std::filesystem::path& path, const std::string& why);

// Writes the configuration's file text over the file atomically, creating its private directory.
void write_to_disk(const std::filesystem::path& path, const HelperConfig& cfg);

}  // namespace config
