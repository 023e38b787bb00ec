#pragma once
// Beast's side of net::WebSocket; included only by the net .cpp files. It knows nothing of the
// WebSocket class that wraps it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/runtime.hpp"

namespace net {

namespace beast = boost::beast;

// The time limit of the message being read: armed when its first bytes arrive, disarmed when it
// is whole. Shared with the timer's handler, which may run after the stream is gone.
struct MessageDeadline {
    explicit MessageDeadline(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::uint64_t armed = 0;  // the message it stands for; a later one makes it stale
    bool passed = false;
    asio::ip::tcp::socket* socket = nullptr;  // none once the stream is gone
};

// What a net::WebSocket holds (its Impl).
struct WebSocketImpl {
    explicit WebSocketImpl(beast::tcp_stream&& s)
        : ws(std::move(s)), share(ws.get_executor()), deadline(std::make_shared<MessageDeadline>(ws.get_executor())) {
        deadline->socket = &beast::get_lowest_layer(ws).socket();
    }
    ~WebSocketImpl() {
        deadline->socket = nullptr;
        deadline->timer.cancel();
    }
    beast::websocket::stream<beast::tcp_stream> ws;
    LoopShare share;
    asio::ip::tcp::endpoint peer;
    boost::system::error_code last_error;
    std::shared_ptr<MessageDeadline> deadline;
    std::string area = "[ws]";
};

// Time-outs of every server-side WebSocket, and the largest message it accepts (the caller's
// MESSAGE_LIMIT).
void configure(beast::websocket::stream<beast::tcp_stream>& ws, std::size_t message_limit);

}  // namespace net
