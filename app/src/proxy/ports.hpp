#pragma once
#include <cstdint>

namespace proxy {

// The fixed ports of the two servers that run for the whole life of the application: the browser
// bridge and the Lovense emulator. The defaults of proxy::Ports, which tests change.
inline constexpr std::uint16_t BRIDGE_PORT = 8765;
inline constexpr std::uint16_t EMULATOR_PORT = 6010;

}  // namespace proxy
