#pragma once
// Runs the real server task (both routers with all their layers) on ephemeral ports.
#include <cstdint>
#include <optional>
#include <string>

#include "fakes/clients.hpp"
#include "fakes/temp_dir.hpp"

namespace fakes {

struct RunningProxy {
    std::uint16_t bridge = 0;
    std::uint16_t emulator = 0;
    std::string token;  // the pairing token of the configuration made for the run
    // Authorization header with the token.
    HeaderList auth() const { return {{"authorization", "Bearer " + token}}; }
};

// Loads a fresh configuration from dir (when given), starts proxy::run on ports 0/0 and waits
// for both "listening" lines and the LAN line. Throws when start-up fails.
RunningProxy start_proxy(const sorv_test::TempDir* config_dir = nullptr);

// The port in the last log line that starts with the given message prefix ("...listening on 127.0.0.1:N").
std::optional<std::uint16_t> port_from_log(const std::string& prefix);

}  // namespace fakes
