#pragma once
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace net {

// "127.0.0.1:54321" or "[::1]:54321".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace net
