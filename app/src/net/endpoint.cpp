/*
 * Formats an endpoint as address:port, bracketing IPv6 addresses so the port's colon stays
 * distinct.
 */
#include "net/endpoint.hpp"

namespace net {

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace net
