/*
 * Blocking helpers for driving servers over loopback: a one-shot HTTP request, a raw byte
 * exchange, a websocket that writes hand-built frames, a Beast websocket client with timed reads,
 * a `TestServer` that runs `serve_http` on an ephemeral port, and polling and log searches. Each
 * client owns an `io_context` and runs it on the calling thread, so every call blocks and none
 * depends on the server's runtime threads. `TestServer` shares its acceptor with the accept
 * coroutine and closes it on that coroutine's strand when destroyed.
 */
#include "fakes/clients.hpp"

#include <poll.h>

#include <array>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "log/logger.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"

namespace fakes {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Port 0 lets the system choose a free port.
tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }
}  // namespace

// Connect, write and read share one 10-second deadline. In the result, header names are
// lowercased, and repeated fields are joined with ", ".
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const HeaderList& headers, const std::string& body) {
    asio::io_context ctx;
    beast::tcp_stream stream(ctx);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(loopback(port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // A nonstandard method maps to unknown, so the original text is set as is, which lets tests
    // send any method.
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));  // a given Host replaces it
    for (const auto& [k, v] : headers) {
        // Host is compared without case and replaces the default, so only one Host line is sent.
        // Every other header is inserted, so duplicates go out as given.
        if (net::iequals(k, "host"))
            req.set(http::field::host, v);
        else
            req.insert(k, v);
    }
    req.body() = body;
    // `prepare_payload` adds the body length. It runs for POST and PUT even with an empty body, so
    // those send a length of 0, while a bodiless GET sends none.
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer announces a length but carries no body. Skipping the body keeps the read from
    // waiting for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    HttpResult out;
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto& slot = out.headers[name];
        // Two fields "X: a" and "x: b" become headers["x"] == "a, b".
        slot = slot.empty() ? std::string(f.value()) : slot + ", " + std::string(f.value());
    }
    out.body = res.body();
    return out;
}

// The write error is ignored, so a server that already closed still lets its answer be read.
// Reading goes on until end of stream, an error, or the deadline set once before the loop, and
// that deadline bounds the whole loop rather than each read.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
    asio::io_context ctx;
    beast::tcp_stream stream(ctx);
    stream.connect(loopback(port));
    boost::system::error_code ec;
    asio::write(stream.socket(), asio::buffer(bytes), ec);
    std::string out;
    std::array<char, 4096> buf;
    stream.expires_after(wait);
    for (;;) {
        std::size_t n = 0;
        bool done = false;
        stream.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t k) {
            ec = e;
            n = k;
            done = true;
        });
        // `run` returns once the context has no work left, which leaves it stopped. Each new read
        // needs the restart first.
        ctx.restart();
        ctx.run();
        if (!done || ec) break;
        out.append(buf.data(), n);
    }
    return out;
}

struct RawWs::Impl {
    asio::io_context ctx;
    tcp::socket socket{ctx};
    std::string seen;  // bytes after the handshake answer
};

// Sends a fixed upgrade request and reads until the blank line that ends the answer's header,
// throwing unless the status is 101. Frame bytes that arrived in the same reads are kept in
// `seen`.
RawWs::RawWs(std::uint16_t port, const std::string& target) : impl_(std::make_unique<Impl>()) {
    impl_->socket.connect(loopback(port));
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        const auto n = impl_->socket.read_some(asio::buffer(buf), ec);
        if (ec) throw std::runtime_error("raw websocket: no handshake answer");
        head.append(buf.data(), n);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("raw websocket: refused: " + head.substr(0, 40));
    impl_->seen = head.substr(head.find("\r\n\r\n") + 4);
}

RawWs::~RawWs() = default;

// Builds one client frame: the FIN bit and opcode, then the length byte with the mask bit set. The
// length is written as 7 bits below 126, as 126 and 16 bits up to 0xffff, and otherwise as 127 and
// 64 bits. `announced` is written without regard to the payload's size, so frames can claim a
// false length; 300 gives 0xFE, 0x01, 0x2C. The payload is XORed with the 4-byte key, cycling
// every four bytes.
std::string RawWs::frame(unsigned opcode, bool fin, std::uint64_t announced, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
    if (announced < 126) {
        out.push_back(static_cast<char>(0x80 | announced));
    } else if (announced <= 0xffff) {
        out.push_back(static_cast<char>(0x80 | 126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((announced >> shift) & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((announced >> shift) & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

void RawWs::send(const std::string& bytes) {
    boost::system::error_code ec;  // a server that closed first makes the rest go nowhere
    asio::write(impl_->socket, asio::buffer(bytes), ec);
}

// Returns true for a close frame or for the end of the stream, and false when `wait` passes. Only
// a frame at the start of `seen` is checked, so after a data frame only the end of the stream
// returns true. The code is taken from bytes 2–3, which fits a close frame with a short length.
bool RawWs::closed_within(std::chrono::milliseconds wait, unsigned* code) {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::array<char, 4096> buf;
    auto& seen = impl_->seen;
    for (;;) {
        // A close frame from the server: 0x88, a length, the code.
        if (seen.size() >= 4 && static_cast<unsigned char>(seen[0]) == 0x88) {
            if (code) *code = (static_cast<unsigned char>(seen[2]) << 8) | static_cast<unsigned char>(seen[3]);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{impl_->socket.native_handle(), POLLIN, 0};
        // A poll error counts like a time-out and returns false.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;  // the time-out passed
        boost::system::error_code ec;
        const auto n = impl_->socket.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
        if (ec) return true;  // any other failure ends the stream as well
        seen.append(buf.data(), n);
    }
}

// The acceptor closes on return, so the port is free again but not held for the caller.
std::uint16_t free_port() {
    asio::io_context ctx;
    tcp::acceptor a(ctx, loopback(0));
    return a.local_endpoint().port();
}

// True when anything accepts a connection on that loopback port.
bool port_open(std::uint16_t port) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    return !ec;
}

struct WsClient::Impl {
    asio::io_context ctx;
    websocket::stream<beast::tcp_stream> ws{ctx};
    bool closed = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

// Connect and handshake share a 10-second deadline, after which reads never time out on their own.
// The decorator sets each given header, replacing a default of the same name. `status` is filled
// even when the handshake fails. `connect` throws if no connection can be made.
bool WsClient::try_connect(std::uint16_t port, const std::string& target, unsigned& status, const HeaderList& headers) {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(loopback(port));
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status = res.result_int();
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(64 * 1024 * 1024);
    return !ec;
}

void WsClient::connect(std::uint16_t port, const std::string& target, const HeaderList& headers) {
    unsigned status = 0;
    if (!try_connect(port, target, status, headers))
        throw std::runtime_error("websocket handshake failed with status " + std::to_string(status));
}

void WsClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& data) {
    // Text mode is restored after the write, so a later write is text unless set otherwise.
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(data));
    impl_->ws.text(true);
}

// Runs the context for at most `timeout`. Both a time-out and an error, including a close from the
// server, mark the stream closed, so every later call returns empty at once.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (impl_->closed) return std::nullopt;
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool done = false;
    impl_->ws.async_read(buf, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    impl_->ctx.restart();
    impl_->ctx.run_for(timeout);
    if (!done) {
        // Time-out: cancel the read and let it finish.
        beast::get_lowest_layer(impl_->ws).cancel();
        impl_->ctx.restart();
        impl_->ctx.run();
        // A cancelled read leaves a websocket stream unusable; reads after a time-out are not supported.
        impl_->closed = true;
        return std::nullopt;
    }
    if (ec) {
        impl_->closed = true;
        return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
}

bool WsClient::last_was_text() const { return impl_->ws.got_text(); }
bool WsClient::closed() const { return impl_->closed; }

// Sends a normal close at most once and ignores its error. The client counts as closed afterwards
// either way.
void WsClient::close() {
    boost::system::error_code ec;
    if (!impl_->closed) impl_->ws.close(websocket::close_code::normal, ec);
    impl_->closed = true;
}

// Starts the shared runtime, binds loopback port 0, and throws the bind error text if binding
// fails. It then runs `serve_http` on a new strand and logs any failure under `options.area`.
TestServer::TestServer(net::Handler handler, net::ServeOptions options) {
    net::start_runtime();
    auto bound = net::bind_tcp(asio::ip::address_v4::loopback(), 0);
    if (auto* err = std::get_if<std::string>(&bound)) throw std::runtime_error(*err);
    acceptor_ = std::make_shared<tcp::acceptor>(std::move(std::get<0>(bound)));
    port_ = acceptor_->local_endpoint().port();
    strand_ = net::new_strand();
    auto serving = [](std::shared_ptr<tcp::acceptor> acceptor, net::Handler handler,
                      net::ServeOptions options) -> asio::awaitable<void> {
        co_await net::serve_http(std::move(acceptor), std::move(handler), std::move(options));
    };
    // The line is built before the spawn below, because `options` is moved away there.
    const std::string failure_line = std::string(options.area) + " test server failed: ";
    net::spawn(strand_, serving(acceptor_, std::move(handler), std::move(options)), net::log_failure(failure_line));
}

TestServer::~TestServer() {
    auto acc = acceptor_;
    // The accept loop runs on strand_: close the acceptor there, never from this thread.
    asio::post(strand_, [acc] {
        boost::system::error_code ignored;
        acc->close(ignored);
    });
}

// Polls every 5 ms. The final check after the deadline still counts a predicate that became true
// at the last moment.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Counts matching lines among `logger::recent(500)`, so older lines are not seen.
std::size_t log_count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : logger::recent(500))
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool log_contains(const std::string& text) { return log_count(text) > 0; }

}  // namespace fakes
