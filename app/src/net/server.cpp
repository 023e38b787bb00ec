#include "net/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "log/logger.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/line_budget.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"
#include "net/ws_impl.hpp"

namespace net {

namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

Request to_request(const http::request<http::string_body>& msg, const tcp::endpoint& peer) {
    Request req;
    req.method = std::string(msg.method_string());
    // HTTP/1.1 servers take the absolute form too: routes, guards and logs see its path and
    // query, and its authority stands in for the Host header.
    if (auto absolute = split_absolute_form(msg.target())) {
        req.target_authority = std::move(absolute->first);
        req.target = std::move(absolute->second);
    } else {
        req.target = std::string(msg.target());
    }
    req.version = msg.version();
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    req.peer = peer;
    return req;
}

http::response<http::string_body> to_beast(Response& res, unsigned version, bool keep_alive, bool head) {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (auto& [k, v] : res.headers.all()) out.insert(k, v);
    out.keep_alive(keep_alive);
    if (res.status == 204 || res.status == 304 || res.status < 200) {
        out.body().clear();
    } else {
        out.content_length(res.body.size());
        if (!head) out.body() = std::move(res.body);
    }
    return out;
}

// A connection's time limit, kept without a timer operation for every read and write: the
// timer waits for the limit set when it was armed, and when it fires it either closes the socket
// (the limit has passed) or waits again for the later limit set meanwhile. Used on the
// connection's strand only.
class Deadline {
    using Clock = std::chrono::steady_clock;

public:
    explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
    ~Deadline() { release(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The limit is `d` from now.
    void after(Clock::duration d) {
        auto& st = *state_;
        st.due = Clock::now() + d;
        st.passed = false;
        if (!st.waiting || st.timer.expiry() > st.due) arm(state_);
    }
    void never() { state_->due = Clock::time_point::max(); }
    // The last limit passed and the socket's operations were ended for it.
    bool passed() const { return state_->passed; }
    // Lets go of the socket (it is handed on); the timer stops.
    void release() {
        state_->socket = nullptr;
        state_->due = Clock::time_point::max();
        state_->timer.cancel();
    }

private:
    struct State {
        explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
        tcp::socket* socket;
        asio::steady_timer timer;
        Clock::time_point due = Clock::time_point::max();
        std::uint64_t armed = 0;  // the number of the wait that counts; older ones were replaced
        bool waiting = false;
        bool passed = false;
    };

    static void arm(const std::shared_ptr<State>& st) {
        const std::uint64_t mine = ++st->armed;
        st->waiting = true;
        st->timer.expires_at(st->due);
        st->timer.async_wait([st, mine](const boost::system::error_code& ec) {
            if (mine != st->armed) return;  // replaced by a sooner limit
            st->waiting = false;
            if (ec || !st->socket || st->due == Clock::time_point::max()) return;
            if (Clock::now() < st->due) {
                arm(st);
                return;
            }
            // As a time-out always did: the socket closes, so nothing more is read or sent on it.
            st->passed = true;
            boost::system::error_code ignored;
            st->socket->close(ignored);
        });
    }

    std::shared_ptr<State> state_;
};

// After an answer whose request body was not read, give the peer a moment to see the answer
// before the socket goes: stop sending, then discard what still arrives (bounded in time and size).
asio::awaitable<void> linger_close(tcp::socket& socket, Deadline& deadline) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    deadline.after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < 16 * 1024 * 1024) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (ec) break;
        total += n;
    }
    socket.close(ignored);
}
}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Handler handler, ServeOptions options) {
    const LoopShare share(socket.get_executor());
    set_nodelay(socket);
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    const tcp::endpoint local = socket.local_endpoint(ignored);
    Deadline deadline(socket);
    beast::flat_buffer buffer;
    // Counted across the connection's requests; its end writes what it left out.
    std::shared_ptr<LineBudget> lines;
    if (options.line_burst > 0)
        lines = std::make_shared<LineBudget>(std::string(options.area) + " connection from " + format_endpoint(peer),
                                             options.line_burst, options.lines_per_second);

    // Failure policy: a malformed or slow request gets its status (when one can still be sent)
    // and ends this connection only; nothing is logged here. A request whose body fails after
    // its header goes to the handler with the reason (below), and the layers log it.
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(options.body_limit);
        deadline.after(options.request_timeout);
        auto [ec, n] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
        if (ec && deadline.passed()) ec = beast::error::timeout;

        bool overflow = false;
        std::string body_error;               // why the body was not read whole; empty when it was
        if (ec == http::error::body_limit) {  // start line and fields are parsed by then
            overflow = true;
            body_error = "length limit exceeded";
        } else if (ec && parser.is_header_done() && ec != asio::error::operation_aborted) {
            // The request arrived but its body did not (the peer closed or failed part-way, or
            // the body was malformed): it still goes through the layers, with an empty body and
            // the reason, so that it is logged like every request; the connection closes after
            // its answer.
            body_error = ec.message();
        } else if (ec) {
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == asio::error::operation_aborted || ec == beast::error::timeout ||
                (buffer.size() == 0 && !parser.got_some()))
                co_return;
            unsigned status = ec == http::error::header_limit ? 431 : 400;
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = status == 431 ? "Request Header Fields Too Large" : "Bad Request";
            res.keep_alive(false);
            res.prepare_payload();
            deadline.after(std::chrono::seconds(5));
            logger::flush_this_thread();
            co_await http::async_write(socket, res, tuple_awaitable);
            co_await linger_close(socket, deadline);
            co_return;
        }

        auto& msg = parser.get();
        Request req = to_request(msg, peer);
        req.local = local;
        req.lines = lines;
        req.body_overflow = overflow;
        req.body_error = body_error;
        if (!body_error.empty()) req.body.clear();
        const bool head = msg.method() == http::verb::head;
        bool keep_alive = msg.keep_alive() && body_error.empty();

        deadline.never();
        Response res = co_await handler(req);

        if (res.status == 101 && res.on_upgrade && beast::websocket::is_upgrade(msg) && body_error.empty()) {
            deadline.release();
            auto impl = std::make_unique<WebSocket::Impl>(beast::tcp_stream(std::move(socket)));
            impl->peer = peer;
            configure(impl->ws, MESSAGE_LIMIT);
            // The layers' headers (CORS, private network) go on the 101 answer too.
            impl->ws.set_option(beast::websocket::stream_base::decorator(
                [fields = res.headers.all()](beast::websocket::response_type& r) {
                    for (const auto& [name, value] : fields) r.insert(name, value);
                }));
            logger::flush_this_thread();
            auto [wec] = co_await impl->ws.async_accept(msg, tuple_awaitable);
            if (wec) co_return;  // an upgrade that fails after the answer is dropped quietly
            auto ws = std::make_shared<WebSocket>(std::move(impl));
            res.on_upgrade(std::move(ws));
            co_return;
        }
        if (res.status == 101) res = text(500, "upgrade not possible");

        auto out = to_beast(res, msg.version(), keep_alive, head);
        deadline.after(options.request_timeout);
        logger::flush_this_thread();  // the request's lines are in the file before its answer
        auto [wec, wn] = co_await http::async_write(socket, out, tuple_awaitable);
        if (wec) co_return;
        if (!body_error.empty()) {
            co_await linger_close(socket, deadline);
            co_return;
        }
        if (!keep_alive) {
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

std::function<void(tcp::socket, ConnectionSlot)> http_connections(Handler handler, ServeOptions options) {
    return [handler = std::move(handler), options = std::move(options)](tcp::socket socket, ConnectionSlot slot) {
        auto ex = socket.get_executor();
        spawn(ex, holding(std::move(slot), serve_connection(std::move(socket), handler, options)),
              log_failure(std::string(options.area) + " connection failed: "));
    };
}

asio::awaitable<void> serve_http(std::shared_ptr<tcp::acceptor> acceptor, Handler handler, ServeOptions options) {
    std::string area = options.area;
    auto registry = std::make_shared<ConnectionRegistry>(options.limits);
    OnAccept on_accept = http_connections(std::move(handler), options);
    co_await accept_loop(std::move(acceptor), std::move(area), std::move(on_accept), std::move(registry));
}

}  // namespace net
