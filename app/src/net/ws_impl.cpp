#include "net/ws_impl.hpp"

#include <chrono>

namespace net {

// The opening and closing handshakes must complete within 30 s; an open stream has no idle
// time-out (a page or game may stay silent for hours) and sends no pings of its own.
void configure(beast::websocket::stream<beast::tcp_stream>& ws, std::size_t message_limit) {
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(message_limit);
    beast::websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(30);
    opt.idle_timeout = beast::websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
}

}  // namespace net
