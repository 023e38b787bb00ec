#pragma once
#include <functional>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>

namespace platform {

// The machine's primary local IPv4 address: the source address the system would use for an
// outgoing route (found with an unconnected UDP socket's connect, which sends nothing).
std::optional<boost::asio::ip::address_v4> primary_local_ipv4();

// Replaces the lookup (tests use a loopback address such as 127.0.0.37); an empty function
// restores the system lookup.
void set_local_ipv4_lookup(std::function<std::optional<boost::asio::ip::address_v4>()> lookup);

}  // namespace platform
