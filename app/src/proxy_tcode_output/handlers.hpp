#pragma once
#include "net/http.hpp"

// The bridge's "/tcode/" routes: serial T-Code boards.
namespace proxy_tcode_output {

asio::awaitable<net::Response> list_ports(net::Request& req);
asio::awaitable<net::Response> connect_port(net::Request& req);
asio::awaitable<net::Response> disconnect_port(net::Request& req);
asio::awaitable<net::Response> write_port(net::Request& req);
asio::awaitable<net::Response> write_port_query(net::Request& req);

}  // namespace proxy_tcode_output
