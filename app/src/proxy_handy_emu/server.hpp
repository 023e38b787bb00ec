#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

// The Handy API emulator, started and stopped by the page over the browser link.
namespace proxy_handy_emu {

// Starts the emulator on the port (0.0.0.0 in LAN mode); nullopt on success, else the error text.
boost::asio::awaitable<std::optional<std::string>> enable(std::uint16_t port);
boost::asio::awaitable<void> disable();
// Stops a running motion and tells the page; the dead-man watchdog calls it.
boost::asio::awaitable<void> force_stop();

}  // namespace proxy_handy_emu

// Internal: exposed for tests only.
namespace proxy_handy_emu::testing {

// The port the running server actually listens on (the system's choice for port 0), or nothing
// while it is stopped.
std::optional<std::uint16_t> listening_port();

}  // namespace proxy_handy_emu::testing
