#pragma once
// Beast's side of net::WebSocket; included only by the net .cpp files.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/runtime.hpp"
#include "net/websocket.hpp"

namespace net {

namespace beast = boost::beast;

struct WebSocket::Impl {
    explicit Impl(beast::tcp_stream&& s) : ws(std::move(s)), share(ws.get_executor()) {}
    beast::websocket::stream<beast::tcp_stream> ws;
    LoopShare share;
    asio::ip::tcp::endpoint peer;
    boost::system::error_code last_error;
};

// Time-outs of every server-side WebSocket.
void configure(beast::websocket::stream<beast::tcp_stream>& ws);

}  // namespace net
