#pragma once
#include "net/http.hpp"

// The Quest relay on the bridge's "/" route and the network scan.
namespace proxy {

asio::awaitable<net::Response> ws_or_html(net::Request& req);
asio::awaitable<net::Response> scan_quest(net::Request& req);

}  // namespace proxy
