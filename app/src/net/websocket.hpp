#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace asio = boost::asio;

namespace net {

struct WebSocketImpl;  // Beast's side (net/ws_impl.hpp)

// Largest message every server-side WebSocket accepts unless its owner sets another: the relay's
// largest frame is 1,000,000 bytes (the headset's own bound), the page's link messages and the
// games' messages are a few KiB at most.
inline constexpr std::size_t MESSAGE_LIMIT = 1024 * 1024;
// A message whose first bytes arrived must be whole within this time, or the stream is closed
// with a line: a peer may stay silent between messages for hours, but it cannot hold a buffer of
// an unfinished message for ever.
inline constexpr std::chrono::seconds MESSAGE_TIME_LIMIT{30};

// A server-side WebSocket over TCP. One reader and one writer may use it at the same time,
// both running on its executor (the connection's strand).
class WebSocket {
public:
    struct Message {
        bool text = true;
        std::string data;
    };
    using Impl = WebSocketImpl;

    explicit WebSocket(std::unique_ptr<Impl> impl);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    asio::any_io_executor get_executor() const;
    asio::ip::tcp::endpoint peer() const;

    // The next data message (text or binary). Pings and pongs are answered inside.
    // nullopt when the peer closed or the stream failed; last_error() tells which.
    asio::awaitable<std::optional<Message>> read();
    // Sends one message; false when the stream failed.
    asio::awaitable<bool> write_text(std::string_view text);
    asio::awaitable<bool> write_binary(std::string_view data);
    // Sends a close frame (normal closure) and waits for the closing handshake or failure.
    asio::awaitable<void> close();
    // Ends the TCP connection at once, without a close frame. Safe from the executor only.
    void shutdown();

    // Makes writes wait while more than `bytes` of what was written earlier still waits unsent
    // in the socket (a peer that stopped reading), instead of filling the system's send buffer,
    // which grows to megabytes on its own. Ignored where the system has no such option.
    void limit_unsent(std::size_t bytes);

    // Largest message accepted (MESSAGE_LIMIT unless set); a longer one fails the read and the
    // stream closes with the close code "message too big". 0 leaves the limit as it is.
    void set_read_limit(std::size_t bytes);
    // The area tag of the lines this stream writes itself ("[ws]" unless set).
    void set_log_area(std::string area);
    boost::system::error_code last_error() const;

    // Performs the server handshake of a plain TCP connection (the game-facing WebSocket server).
    // nullptr when the handshake fails (its error in *error when given).
    static asio::awaitable<std::shared_ptr<WebSocket>> accept(asio::ip::tcp::socket socket,
                                                              boost::system::error_code* error = nullptr);

private:
    std::unique_ptr<Impl> impl_;
};

class SendQueue;

// The writer loop of a connection: sends the texts that its send queue gives, one text frame
// each and in order. Ends when the queue gives nullopt (closed and drained, or the wait was
// cancelled) or silently when a send fails. ws and queue must outlive the call.
asio::awaitable<void> write_texts(WebSocket& ws, SendQueue& queue);

}  // namespace net

namespace net::testing {
// Replaces MESSAGE_TIME_LIMIT for streams that read from now on (zero: back to it).
void set_message_time_limit(std::chrono::milliseconds limit);
}  // namespace net::testing
