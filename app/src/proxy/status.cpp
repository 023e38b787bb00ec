#include "proxy/status.hpp"

namespace proxy {

asio::awaitable<net::Response> healthz(net::Request&) { co_return net::text(501, "not implemented"); }
asio::awaitable<net::Response> localip(net::Request&) { co_return net::text(501, "not implemented"); }
asio::awaitable<net::Response> debug_log(net::Request&) { co_return net::text(501, "not implemented"); }
asio::awaitable<net::Response> set_lan_mode_handler(net::Request&) { co_return net::text(501, "not implemented"); }
asio::awaitable<net::Response> set_debug_logging_handler(net::Request&) { co_return net::text(501, "not implemented"); }
asio::awaitable<net::Response> log_post(net::Request&) { co_return net::text(501, "not implemented"); }

}  // namespace proxy
