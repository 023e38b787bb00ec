#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

// The T-Code TCP server with its coalescer, started and stopped by the page over the browser link.
namespace proxy_tcode {

// Starts the server on the port (0.0.0.0 in LAN mode); nullopt on success, else the error text.
boost::asio::awaitable<std::optional<std::string>> enable(std::uint16_t port);
boost::asio::awaitable<void> disable();

}  // namespace proxy_tcode
