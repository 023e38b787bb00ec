// The HTTP core through real sockets: routing, HEAD, 405/404, layers, CORS, body limits,
// malformed requests, WebSocket upgrade.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>

#include "fakes/clients.hpp"
#include "net/body.hpp"
#include "net/cors.hpp"
#include "net/router.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"

using namespace fakes;
using net::Request;
using net::Response;

namespace {

// Answers 200 "hello" to any request; the route, fallback and HEAD tests compare against this
// body.
asio::awaitable<Response> hello(Request&) { co_return net::text(200, "hello"); }
asio::awaitable<Response> echo_json(Request& req) {
    // read_json yields either a ready error answer, which is passed on unchanged (the 415, 400 and
    // 413 cases below), or the parsed JSON.
    auto body = net::read_json(req);
    if (auto* r = std::get_if<Response>(&body)) co_return std::move(*r);
    auto& j = std::get<nlohmann::json>(body);
    // Valid JSON of the wrong shape, such as a string "n" or an array, gets 422 instead.
    if (!j.is_object() || !j.contains("n") || !j["n"].is_number_integer())
        co_return net::unprocessable("missing field `n`");
    co_return net::json_text(200, j.dump());
}

// A layer that tags its answers, to see the order of wrapping.
net::Layer tag(std::string name) {
    return [name](net::Handler next) -> net::Handler {
        return [name, next](Request& req) -> asio::awaitable<Response> {
            // The tag is added only after the inner handler has answered. Wrapped layers therefore
            // tag from the inside out, which gives the header "inner, outer".
            Response r = co_await next(req);
            r.headers.add("x-order", name);
            co_return r;
        };
    };
}

net::Handler test_router() {
    net::Router r;
    r.route("/hello", "GET", hello)
        .route("/json", "POST", echo_json)
        .route("/any", net::Router::ANY, hello)
        .route("/ws", "GET", [](Request& req) -> asio::awaitable<Response> {
            // The upgrade answer carries a callback that takes the WebSocket. The echo loop is
            // spawned on the socket's executor so that the callback itself returns at once.
            co_return net::websocket_upgrade(req, [](std::shared_ptr<net::WebSocket> ws) {
                net::spawn(
                    ws->get_executor(),
                    [](std::shared_ptr<net::WebSocket> ws) -> asio::awaitable<void> {
                        // read yields nothing once the peer closes, which ends the loop. Text
                        // comes back prefixed with "echo:", and binary comes back unchanged.
                        while (auto m = co_await ws->read()) {
                            if (m->text)
                                co_await ws->write_text("echo:" + m->data);
                            else
                                co_await ws->write_binary(m->data);
                        }
                    }(ws),
                    net::log_failure("[test] echo session failed: "));
            });
        });
    r.layer(tag("outer")).layer(tag("inner"));
    return r.build();
}

}  // namespace

TEST(HttpServer, RoutesByExactPathAndMethod) {
    // Matching is exact. A query is ignored, but a trailing slash or a change of case gives 404. A
    // known path with another method gives 405 with an empty body, while ANY takes PUT and PATCH.
    TestServer srv(test_router());
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    } cases[] = {
        {"GET", "/hello", 200, "hello"}, {"GET", "/hello?x=1", 200, "hello"}, {"POST", "/hello", 405, ""},
        {"DELETE", "/hello", 405, ""},   {"GET", "/hello/", 404, ""},         {"GET", "/Hello", 404, ""},
        {"GET", "/nothing", 404, ""},    {"PUT", "/any", 200, "hello"},       {"PATCH", "/any", 200, "hello"},
    };
    for (const auto& c : cases) {
        auto res = http_request(srv.port(), c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
        // Layers wrap routes, the 405 answer and the fallback alike; the first listed is outermost.
        EXPECT_EQ(res.header("x-order"), "inner, outer") << c.method << " " << c.target;
    }
}

TEST(HttpServer, HeadAnswersLikeGetWithoutBody) {
    TestServer srv(test_router());
    auto get = http_request(srv.port(), "GET", "/hello");
    auto head = http_request(srv.port(), "HEAD", "/hello");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD keeps the length and type GET would send, but carries no body.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
}

TEST(HttpServer, JsonBodyReaderAnswers) {
    TestServer srv(test_router());
    // Any media type ending in +json, with or without parameters, counts as JSON. A missing or
    // other type gives 415. Broken or empty JSON gives 400, and a body of over 2 MiB gives 413.
    const HeaderList json{{"content-type", "application/json"}};
    struct Case {
        HeaderList headers;
        std::string body;
        unsigned status;
    } cases[] = {
        {json, R"({"n":1})", 200},
        {{{"content-type", "application/json; charset=utf-8"}}, R"({"n":2})", 200},
        {{{"content-type", "application/vnd.x+json"}}, R"({"n":3})", 200},
        {{}, R"({"n":1})", 415},
        {{{"content-type", "text/plain"}}, R"({"n":1})", 415},
        {json, R"({"n":)", 400},
        {json, "", 400},
        {json, R"({"n":"1"})", 422},
        {json, R"([1])", 422},
        {json, std::string(2 * 1024 * 1024 + 10, ' '), 413},
    };
    for (const auto& c : cases) {
        auto res = http_request(srv.port(), "POST", "/json", c.headers, c.body);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 40);
        if (c.status != 200) {
            // Every refusal is plain text, whichever check made it.
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(HttpServer, OversizedBodyIsFlaggedAndConnectionRecovers) {
    std::atomic<bool> saw_overflow{false};
    net::Router r;
    r.route("/big", "POST", [&](Request& req) -> asio::awaitable<Response> {
        // Past the 1024-byte limit the handler still runs, but with an empty body and the overflow
        // flag set. Its answer then ends the connection.
        saw_overflow = req.body_overflow && req.body.empty();
        co_return net::text(200, "ok");
    });
    TestServer srv(r.build(), net::ServeOptions{.body_limit = 1024});
    auto res = http_request(srv.port(), "POST", "/big", {{"content-type", "text/plain"}}, std::string(5000, 'x'));
    EXPECT_EQ(res.status, 200u);
    EXPECT_TRUE(saw_overflow);
    EXPECT_EQ(res.header("connection"), "close");
    // A small body is accepted on a later request, so the overflow did not stop the server.
    EXPECT_EQ(http_request(srv.port(), "POST", "/big", {}, "small").status, 200u);
}

TEST(HttpServer, MalformedRequestsGetAStatusAndTheServerGoesOn) {
    TestServer srv(test_router());
    struct Case {
        std::string raw;
        const char* status_line;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"GET /hello HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
        {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        auto out = raw_exchange(srv.port(), c.raw);
        // The 9 bytes of "HTTP/1.1 " plus three status digits make up 12.
        EXPECT_EQ(out.substr(0, 12), c.status_line) << c.raw.substr(0, 40);
    }
    EXPECT_EQ(http_request(srv.port(), "GET", "/hello").status, 200u);
}

TEST(HttpServer, AnAbsoluteFormTargetReachesItsRouteWithItsPathQueryAndAuthority) {
    // Every listener builds its requests the same way: the route sees path and query only.
    net::Router r;
    r.route("/seen", "GET", [](Request& req) -> asio::awaitable<Response> {
        // The body joins path, query, target authority and host with '|', so each can be checked
        // in one string.
        co_return net::text(200, std::string(req.path()) + "|" + std::string(req.query()) + "|" +
                                     req.target_authority.value_or("(none)") + "|" +
                                     std::string(req.host().value_or("(none)")));
    });
    // The fallback echoes the raw target, which shows what an unmatched request kept.
    r.fallback([](Request& req) -> asio::awaitable<Response> { co_return net::text(404, req.target); });
    TestServer srv(r.build());
    struct Case {
        std::string target;
        std::string answer;  // status line, then the body after the blank line
    } cases[] = {
        {"http://127.0.0.1:6010/seen?v=12", "200 /seen|v=12|127.0.0.1:6010|127.0.0.1:6010"},
        {"HTTP://Example.test/seen", "200 /seen||Example.test|Example.test"},
        {"https://a.test:1/seen?x=1&y=2", "200 /seen|x=1&y=2|a.test:1|a.test:1"},
        {"http://a.test", "404 /"},  // an empty path reads "/"
        {"http://a.test?q=1", "404 /?q=1"},
        {"/seen?v=1", "200 /seen|v=1|(none)|h.test:9"},  // the origin form keeps the Host header
        {"ftp://a.test/seen", "404 ftp://a.test/seen"},  // not an http URL: left as it came
    };
    for (const auto& c : cases) {
        const auto out =
            raw_exchange(srv.port(), "GET " + c.target + " HTTP/1.1\r\nHost: h.test:9\r\nConnection: close\r\n\r\n");
        ASSERT_GT(out.size(), 12u) << c.target;
        const auto body = out.substr(out.find("\r\n\r\n") + 4);
        // Bytes 9 to 12 are the status and its space. For "HTTP/1.1 200 OK" that is "200 ", and
        // the body "/seen|v=12|..." follows it. The absolute form's authority also serves as the
        // host, in place of the h.test:9 header.
        EXPECT_EQ(out.substr(9, 4) + body, c.answer) << c.target;
    }
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer srv(test_router());
    // Two pipelined requests go on one connection; only the second asks for it to close.
    std::string two =
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto out = raw_exchange(srv.port(), two);
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos);
}

TEST(HttpServer, WebSocketUpgradeAndRejections) {
    TestServer srv(test_router());
    WsClient ws;
    ws.connect(srv.port(), "/ws");
    ws.send_text("hi");
    EXPECT_EQ(ws.read(), "echo:hi");
    // The length form keeps the leading NUL byte as part of the binary message.
    ws.send_binary(std::string("\x00\xff", 2));
    EXPECT_EQ(ws.read(), std::string("\x00\xff", 2));
    EXPECT_FALSE(ws.last_was_text());
    ws.close();

    // A plain GET is refused by the upgrade check.
    auto plain = http_request(srv.port(), "GET", "/ws");
    EXPECT_EQ(plain.status, 400u);
    // A request with every upgrade header but version 8 is still refused, since RFC 6455 asks for
    // version 13.
    auto bad_version = http_request(srv.port(), "GET", "/ws",
                                    {{"connection", "Upgrade"},
                                     {"upgrade", "websocket"},
                                     {"sec-websocket-version", "8"},
                                     {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(bad_version.status, 400u);
}

// A handler that throws ends its own connection with the listener's line; the next request is
// served as usual.
TEST(HttpServer, AHandlerThatThrowsEndsItsConnectionWithALineAndTheServerGoesOn) {
    net::Router r;
    r.route("/hello", "GET", hello).route("/boom", "GET", [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("handler exploded");
        // The co_return makes the lambda a coroutine, so the throw happens while the server awaits
        // the handler.
        co_return net::text(200, "unreachable");
    });
    net::ServeOptions options;
    options.area = "[throwing]";
    TestServer srv(r.build(), options);

    const std::string answer = raw_exchange(srv.port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer, "");  // the connection ends without an answer
    // Exactly one line, made of the area prefix, "connection failed: " and the exception's text.
    EXPECT_TRUE(eventually([] { return log_count("[throwing] connection failed: handler exploded") == 1; }));
    auto next = http_request(srv.port(), "GET", "/hello");
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(next.body, "hello");
}

TEST(Cors, AnswersEveryOptionsItselfAndEchoesAllowedOrigins) {
    net::CorsConfig bridge;
    bridge.origin_rule = [](std::string_view o) { return o == "http://good.test"; };
    bridge.allow_headers = "authorization,content-type";
    bridge.max_age_seconds = 600;
    net::Router r;
    r.route("/hello", "GET", hello).layer(net::cors(bridge));
    TestServer srv(r.build());

    // The layer answers OPTIONS itself, even for a path with no route. It sends a fixed method
    // list, the configured headers and max-age, and Vary on origin.
    auto pre = http_request(srv.port(), "OPTIONS", "/nothing", {{"origin", "http://good.test"}});
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-origin"), "http://good.test");
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization,content-type");
    EXPECT_EQ(pre.header("access-control-max-age"), "600");
    EXPECT_NE(pre.header("vary").find("origin"), std::string::npos);

    auto other = http_request(srv.port(), "OPTIONS", "/hello", {{"origin", "http://evil.test"}});
    // An origin the rule rejects still gets a 200 preflight, but no allow-origin.
    EXPECT_EQ(other.status, 200u);
    EXPECT_FALSE(other.has("access-control-allow-origin"));

    auto get = http_request(srv.port(), "GET", "/hello", {{"origin", "http://good.test"}});
    EXPECT_EQ(get.header("access-control-allow-origin"), "http://good.test");
    // A plain request with an allowed origin gets only the allow-origin, without the preflight
    // headers.
    EXPECT_FALSE(get.has("access-control-allow-methods"));
    auto no_origin = http_request(srv.port(), "GET", "/hello");
    EXPECT_FALSE(no_origin.has("access-control-allow-origin"));

    // A default configuration allows any origin and any headers with "*", and sends no max-age.
    net::CorsConfig any;
    net::Router r2;
    r2.route("/hello", "GET", hello).layer(net::cors(any));
    TestServer srv2(r2.build());
    auto pre2 = http_request(srv2.port(), "OPTIONS", "/x", {{"origin", "http://whatever.test"}});
    EXPECT_EQ(pre2.header("access-control-allow-origin"), "*");
    EXPECT_EQ(pre2.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(pre2.has("access-control-max-age"));
    EXPECT_EQ(http_request(srv2.port(), "GET", "/hello").header("access-control-allow-origin"), "*");
}

TEST(Query, FormDecoding) {
    struct Case {
        const char* query;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=x+y%20z", {{"a", "x y z"}}},
        {"flag&&b=", {{"flag", ""}, {"b", ""}}},
        {"a=%zz%4", {{"a", "%zz%4"}}},
        {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(net::parse_query(c.query), c.pairs) << c.query;
    auto rej = net::query_rejection("missing field `port`");
    EXPECT_EQ(rej.status, 400u);
    // The 400 body puts a fixed prefix before the given reason.
    EXPECT_EQ(rej.body, "Failed to deserialize query string: missing field `port`");
}

namespace {

// A blocking client socket that notes when the server ended the connection.
struct Timed {
    // Nagle is turned off so that each partial send goes out at once, which the stall cases below
    // depend on.
    explicit Timed(std::uint16_t port) : socket(io) {
        socket.connect({asio::ip::address_v4::loopback(), port});
        socket.set_option(asio::ip::tcp::no_delay(true));
    }
    void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
    // Reads until the server closes; what it sent and how long it took.
    std::pair<std::string, std::chrono::milliseconds> until_closed() {
        const auto t0 = std::chrono::steady_clock::now();
        std::string out;
        std::array<char, 4096> buf;
        boost::system::error_code ec;
        for (;;) {
            // Any error, an end of stream among them, ends the loop. What was read so far is what
            // the server sent before it closed.
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) break;
            out.append(buf.data(), n);
        }
        return {out, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
    }
    // One answer to a request on this connection.
    std::string exchange(const std::string& request) {
        send(request);
        std::string out;
        std::array<char, 4096> buf;
        while (out.find("hello") == std::string::npos) out.append(buf.data(), socket.read_some(asio::buffer(buf)));
        return out;
    }
    // io is declared before socket, so it is built first; the constructor's socket(io) depends on
    // that order.
    asio::io_context io;
    asio::ip::tcp::socket socket;
};

}  // namespace

// The time limit covers a whole request and the idle time between requests; each request moves it
// on, so a connection in steady use is never cut, and a request whose body stalls reaches its
// handler with the reason while nothing more is sent on the connection.
TEST(HttpServer, TheRequestTimeLimitEndsStalledAndIdleConnectionsOnly) {
    using namespace std::chrono_literals;
    struct Noted {
        // The handler runs on the server's threads while the test reads the reason, hence the
        // lock.
        std::mutex mutex;
        std::string body_error;
        std::string get() {
            std::lock_guard lock(mutex);
            return body_error;
        }
    };
    auto noted = std::make_shared<Noted>();
    auto note_body = [noted](Request& req) -> asio::awaitable<Response> {
        {
            std::lock_guard lock(noted->mutex);
            noted->body_error = req.body_error;
        }
        co_return net::text(200, "hello");
    };
    net::Router r;
    r.route("/hello", "GET", hello).route("/body", "POST", note_body);
    net::ServeOptions options;
    // One second bounds each request and the idle time before the next one.
    options.request_timeout = 1s;
    TestServer srv(r.build(), options);

    {  // a header that never ends: closed after the limit, unanswered
        Timed c(srv.port());
        c.send("GET /hello HTTP/1.1\r\nHo");
        const auto [sent, took] = c.until_closed();
        EXPECT_EQ(sent, "");
        // The 100 ms under the limit leaves room for timer slack.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 3s);
    }
    {  // requests every 300 ms for longer than the limit: all answered; then idle, closed
        Timed c(srv.port());
        const auto t0 = std::chrono::steady_clock::now();
        // The 2.5 s of requests is longer than the limit, so only resetting it on each request
        // keeps the connection alive.
        while (std::chrono::steady_clock::now() - t0 < 2500ms) {
            EXPECT_NE(c.exchange("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
            std::this_thread::sleep_for(300ms);
        }
        const auto [sent, took] = c.until_closed();
        EXPECT_EQ(sent, "");
        EXPECT_GE(took, 500ms);  // a second after the last answer, 300 ms of which went by above
        EXPECT_LT(took, 3s);
    }
    {  // a body that stalls: the handler has the reason, the connection is closed
        Timed c(srv.port());
        // Content-Length says 10, but only 2 bytes follow, so the body read stalls until the
        // limit.
        c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
        const auto [sent, took] = c.until_closed();
        EXPECT_EQ(sent, "");
        EXPECT_LT(took, 3s);
        // The handler still runs and sees the timeout as the body error, though nothing is sent
        // back.
        EXPECT_TRUE(fakes::eventually([&] { return noted->get() == "The socket was closed due to a timeout"; }))
            << noted->get();
    }
}
