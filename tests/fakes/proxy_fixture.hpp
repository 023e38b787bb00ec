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
// until it serves (its start-up lines written). Throws when start-up fails.
RunningProxy start_proxy(const sorv_test::TempDir* config_dir = nullptr);

}  // namespace fakes
