#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// The relay's connection to the headset: the name resolved off the event loop, each address
// tried in turn.
namespace proxy {

// Resolves host (an address literal or a name) and connects socket to the first address that
// accepts on port: nothing on success, else the error text of the lookup or of the last attempt.
boost::asio::awaitable<std::optional<std::string>> connect_quest(boost::asio::ip::tcp::socket& socket,
                                                                 const std::string& host, std::uint16_t port);

}  // namespace proxy
