/*
 * Wraps Beast's WebSocket stream: it accepts the server handshake, reads whole data messages,
 * writes text or binary frames and closes. Each read arms a per-message deadline only once the
 * message's first piece has arrived and disarms it when the message is whole. The deadline lives
 * in a shared MessageDeadline whose `armed` counter marks stale timer handlers. Every failed
 * operation stores its error in last_error for the caller.
 */
#include "net/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>

#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/send_queue.hpp"
#include "net/socket.hpp"
#include "net/ws_impl.hpp"

namespace net {

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::any_io_executor WebSocket::get_executor() const { return impl_->ws.get_executor(); }
asio::ip::tcp::endpoint WebSocket::peer() const { return impl_->peer; }
boost::system::error_code WebSocket::last_error() const { return impl_->last_error; }

// TCP_NOTSENT_LOWAT bounds the unsent bytes held in the kernel; a failure to set it is ignored.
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
    // accept sets MESSAGE_LIMIT through configure, so 0 keeps that or an earlier value.
    if (bytes != 0) impl_->ws.read_message_max(bytes);
}

void WebSocket::set_log_area(std::string area) { impl_->area = std::move(area); }

namespace {

// Process-wide so tests can change it from any thread; it is read at each arm and at each timeout
// line, so it affects only messages begun after the change.
std::atomic<std::int64_t>& message_time_override_ms() {
    static std::atomic<std::int64_t> ms{0};
    return ms;
}

std::chrono::milliseconds message_time_limit() {
    const auto ms = message_time_override_ms().load();
    // e.g. an override of 250 gives 250 ms; 0 or a negative value gives MESSAGE_TIME_LIMIT.
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(MESSAGE_TIME_LIMIT);
}

// Arms the deadline for the message that has just begun: when it passes first, the socket
// closes, which ends the pending read (and any write) with an error.
void arm(const std::shared_ptr<MessageDeadline>& deadline) {
    // The value after the increment identifies this arming; any later arm or disarm makes the
    // handler below return without acting.
    const std::uint64_t mine = ++deadline->armed;
    deadline->timer.expires_after(message_time_limit());
    deadline->timer.async_wait([deadline, mine](const boost::system::error_code& ec) {
        // ec is set when disarm cancels the wait; a null socket means the Impl is already
        // destroyed.
        if (ec || mine != deadline->armed || !deadline->socket) return;
        deadline->passed = true;
        boost::system::error_code ignored;
        // Closing makes the pending async_read_some fail, and read then sees `passed` and reports
        // a timeout.
        deadline->socket->close(ignored);
    });
}

void disarm(MessageDeadline& deadline) {
    // cancel cannot stop a handler whose completion is already queued; the bumped counter does.
    ++deadline.armed;  // a handler already on its way finds itself stale
    deadline.timer.cancel();
}

}  // namespace

asio::awaitable<std::optional<WebSocket::Message>> WebSocket::read() {
    // Read piece by piece, so that the time limit starts with the message's first bytes, not
    // with the wait for it.
    beast::flat_buffer buffer;
    bool begun = false;
    for (;;) {
        auto [ec, n] = co_await impl_->ws.async_read_some(buffer, 0, tuple_awaitable);
        if (ec) {
            // Disarm only if the timer was armed for this message.
            if (begun) disarm(*impl_->deadline);
            if (impl_->deadline->passed) {
                ec = beast::error::timeout;
                const auto limit = message_time_limit();
                // e.g. 30000 ms prints "30 s", 1500 ms prints "1500 ms".
                const std::string within = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                                     : std::to_string(limit.count()) + " ms";
                logger::write_line(impl_->area + " message from " + format_endpoint(impl_->peer) +
                                   " not finished within " + within + ": closing the connection");
            }
            impl_->last_error = ec;
            co_return std::nullopt;
        }
        // This is checked before arming, so a message whole in its first read never starts the
        // timer.
        if (impl_->ws.is_message_done()) break;
        if (!begun) {
            begun = true;
            arm(impl_->deadline);
        }
    }
    if (begun) disarm(*impl_->deadline);
    Message m;
    // got_text tells the opcode of the message just read.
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
    // Restores text mode, so the stream is left in text mode after a binary write.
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
    // Errors are ignored because the socket may already be closed by the peer or the deadline.
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::accept(asio::ip::tcp::socket socket,
                                                              boost::system::error_code* error) {
    // The peer is taken before the socket is moved into the stream; if that fails it stays a
    // default endpoint.
    set_nodelay(socket);
    boost::system::error_code ignored;
    auto peer = socket.remote_endpoint(ignored);
    auto impl = std::make_unique<Impl>(beast::tcp_stream(std::move(socket)));
    impl->peer = peer;
    configure(impl->ws, MESSAGE_LIMIT);
    // On failure impl is destroyed here, closing the socket and cancelling the deadline timer.
    auto [ec] = co_await impl->ws.async_accept(tuple_awaitable);
    if (ec) {
        if (error) *error = ec;
        co_return nullptr;
    }
    co_return std::make_shared<WebSocket>(std::move(impl));
}

asio::awaitable<void> write_texts(WebSocket& ws, SendQueue& queue) {
    // A failed write leaves its error in ws.last_error().
    while (auto text = co_await queue.recv())
        if (!co_await ws.write_text(*text)) co_return;
}

}  // namespace net

namespace net::testing {
// Stored as milliseconds, so zero restores MESSAGE_TIME_LIMIT.
void set_message_time_limit(std::chrono::milliseconds limit) { message_time_override_ms().store(limit.count()); }
}  // namespace net::testing
