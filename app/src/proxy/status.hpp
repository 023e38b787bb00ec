#pragma once
#include "net/http.hpp"

// Status, settings and log endpoints of the browser bridge.
namespace proxy {

asio::awaitable<net::Response> healthz(net::Request& req);
asio::awaitable<net::Response> localip(net::Request& req);
asio::awaitable<net::Response> debug_log(net::Request& req);
asio::awaitable<net::Response> set_lan_mode_handler(net::Request& req);
asio::awaitable<net::Response> set_debug_logging_handler(net::Request& req);
asio::awaitable<net::Response> log_post(net::Request& req);

}  // namespace proxy
