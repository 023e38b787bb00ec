/*
 * Binds TCP listeners on the shared I/O context, names socket errors as text and sets TCP_NODELAY.
 * bind_tcp reports its first failed step through os_error_text, and the string overload parses the
 * address before binding.
 */
#include "net/socket.hpp"

#include "net/runtime.hpp"

namespace net {

using tcp = asio::ip::tcp;

std::string os_error_text(const boost::system::error_code& ec) {
    // Only OS-level codes get their number, e.g. "{message} (os error 13)"; codes of other
    // categories give their message alone.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

void set_nodelay(tcp::socket& socket) {
    boost::system::error_code ignored;
    // A failure is ignored: the socket stays usable, only without TCP_NODELAY.
    socket.set_option(tcp::no_delay(true), ignored);
}

std::variant<tcp::acceptor, std::string> bind_tcp(const asio::ip::address& address, std::uint16_t port) {
    tcp::acceptor acceptor(net::io());
    tcp::endpoint ep(address, port);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if every earlier one succeeded, so ec holds the first failure and the
    // unlistened acceptor is dropped on return.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return os_error_text(ec);
    return acceptor;
}

std::variant<tcp::acceptor, std::string> bind_tcp(std::string_view address, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    // A parse failure gives this fixed text, not the OS-error form.
    if (ec) return "invalid IP address syntax";
    return bind_tcp(addr, port);
}

}  // namespace net
