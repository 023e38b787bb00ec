#include "proxy/guards.hpp"

namespace proxy {

net::Handler add_pna_header(net::Handler next) { return next; }
net::Handler require_token(net::Handler next) { return next; }
bool origin_allowed(std::string_view) { return false; }
std::string urlencoding_decode(std::string_view value) { return std::string(value); }
asio::awaitable<net::Response> pair(net::Request&) { co_return net::text(501, "not implemented"); }

}  // namespace proxy
