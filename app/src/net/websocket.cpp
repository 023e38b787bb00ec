#include "net/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/use_awaitable.hpp>

#include "net/await.hpp"
#include "net/server.hpp"
#include "net/ws_impl.hpp"

namespace net {

// The opening and closing handshakes must complete within 30 s; an open stream has no idle
// time-out (a page or game may stay silent for hours) and sends no pings of its own.
void configure(beast::websocket::stream<beast::tcp_stream>& ws) {
    beast::get_lowest_layer(ws).expires_never();
    beast::websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(30);
    opt.idle_timeout = beast::websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::any_io_executor WebSocket::get_executor() const { return impl_->ws.get_executor(); }
asio::ip::tcp::endpoint WebSocket::peer() const { return impl_->peer; }
boost::system::error_code WebSocket::last_error() const { return impl_->last_error; }

void WebSocket::limit_unsent(std::size_t bytes) {
#if defined(TCP_NOTSENT_LOWAT)
    using option = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
    boost::system::error_code ignored;  // an old system without it keeps its own buffering
    beast::get_lowest_layer(impl_->ws).socket().set_option(option(static_cast<int>(bytes)), ignored);
#else
    (void)bytes;
#endif
}

void WebSocket::set_read_limit(std::size_t bytes) {
    if (bytes != 0) impl_->ws.read_message_max(bytes);
}

asio::awaitable<std::optional<WebSocket::Message>> WebSocket::read() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl_->ws.async_read(buffer, tuple_awaitable);
    if (ec) {
        impl_->last_error = ec;
        co_return std::nullopt;
    }
    Message m;
    m.text = impl_->ws.got_text();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
}

asio::awaitable<bool> WebSocket::write_text(std::string_view text) {
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), tuple_awaitable);
    if (ec) impl_->last_error = ec;
    co_return !ec;
}

asio::awaitable<bool> WebSocket::write_binary(std::string_view data) {
    impl_->ws.binary(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
    impl_->ws.text(true);
    if (ec) impl_->last_error = ec;
    co_return !ec;
}

asio::awaitable<void> WebSocket::close() {
    auto [ec] = co_await impl_->ws.async_close(beast::websocket::close_code::normal, tuple_awaitable);
    if (ec) impl_->last_error = ec;
}

void WebSocket::shutdown() {
    boost::system::error_code ignored;
    auto& sock = beast::get_lowest_layer(impl_->ws).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::accept(asio::ip::tcp::socket socket,
                                                             boost::system::error_code* error) {
    set_nodelay(socket);
    boost::system::error_code ignored;
    auto peer = socket.remote_endpoint(ignored);
    auto impl = std::make_unique<Impl>(beast::tcp_stream(std::move(socket)));
    impl->peer = peer;
    configure(impl->ws);
    auto [ec] = co_await impl->ws.async_accept(tuple_awaitable);
    if (ec) {
        if (error) *error = ec;
        co_return nullptr;
    }
    co_return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace net
