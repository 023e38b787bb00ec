#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

namespace asio = boost::asio;

// The socket calls every server makes: binding a listener, naming an error, TCP_NODELAY.
namespace net {

// Binds a listener (SO_REUSEADDR, like the usual servers). On failure the error text in the
// form "{description} (os error {n})".
std::variant<asio::ip::tcp::acceptor, std::string> bind_tcp(const asio::ip::address& address, std::uint16_t port);
std::variant<asio::ip::tcp::acceptor, std::string> bind_tcp(std::string_view address, std::uint16_t port);

// "{description} (os error {n})" for a system error, the plain message otherwise.
std::string os_error_text(const boost::system::error_code& ec);

// Sets TCP_NODELAY; small frames must not wait for Nagle.
void set_nodelay(asio::ip::tcp::socket& socket);

}  // namespace net
