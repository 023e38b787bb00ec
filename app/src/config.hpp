#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

// The persisted configuration "helper-config.json" with the pairing token.
namespace config {

struct HelperConfig {
    std::string token;
    bool lan_mode = false;
    std::uint64_t debug_log_until = 0;  // unix seconds, 0 = off
};

// Loads or creates the configuration in the given directory; makes a token when none is stored.
void init(const std::filesystem::path& directory);

std::string token();
bool lan_mode();
void set_lan_mode(bool on);
// Request-body logging for at most 120 minutes (0 = off); returns the end time in unix seconds.
std::uint64_t set_debug_logging(std::uint64_t minutes);
bool debug_logging_active();

}  // namespace config
