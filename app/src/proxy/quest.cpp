#include "proxy/quest.hpp"

namespace proxy {

asio::awaitable<net::Response> ws_or_html(net::Request&) { co_return net::text(501, "not implemented"); }
asio::awaitable<net::Response> scan_quest(net::Request&) { co_return net::text(501, "not implemented"); }

}  // namespace proxy
