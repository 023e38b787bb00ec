#pragma once
#include <cstdint>

#include "net/http.hpp"

// The Lovense local API emulator and the pending Lovense queue.
namespace proxy {

asio::awaitable<net::Response> lovense_post(net::Request& req);
asio::awaitable<net::Response> lovense_get_root(net::Request& req);
asio::awaitable<net::Response> lovense_get_toys(net::Request& req);
asio::awaitable<net::Response> lovense_path_vibrate(net::Request& req);
asio::awaitable<net::Response> lovense_path_rotate(net::Request& req);
asio::awaitable<net::Response> lovense_path_pump(net::Request& req);
asio::awaitable<net::Response> lovense_path_stop(net::Request& req);
asio::awaitable<net::Response> lovense_path_function(net::Request& req);
asio::awaitable<net::Response> lovense_path_preset(net::Request& req);
asio::awaitable<net::Response> lovense_fallback(net::Request& req);
// GET "/lovense-poll" on the bridge.
asio::awaitable<net::Response> lovense_poll(net::Request& req);

}  // namespace proxy
