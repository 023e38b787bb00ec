// Limits of every server-side WebSocket, through real sockets: the size of a message and the
// time a begun message may take.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/clients.hpp"
#include "net/router.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"

using namespace std::chrono_literals;
using fakes::RawWs;

namespace {

net::Handler echo_router() {
    net::Router r;
    r.route("/ws", "GET", [](net::Request& req) -> asio::awaitable<net::Response> {
        co_return net::websocket_upgrade(req, [](std::shared_ptr<net::WebSocket> ws) {
            net::spawn(
                ws->get_executor(),
                [](std::shared_ptr<net::WebSocket> ws) -> asio::awaitable<void> {
                    while (auto m = co_await ws->read())
                        co_await ws->write_text("echo:" + std::to_string(m->data.size()));
                }(ws),
                net::log_failure("[test] echo session failed: "));
        });
    });
    return r.build();
}

// A short time limit for the streams of one test.
struct ShortMessageTime {
    explicit ShortMessageTime(std::chrono::milliseconds limit) { net::testing::set_message_time_limit(limit); }
    ~ShortMessageTime() { net::testing::set_message_time_limit(0ms); }
};

}  // namespace

TEST(WebSocketLimits, AMessageOfTheLimitIsReadAndOneByteMoreClosesWithTooBig) {
    fakes::TestServer srv(echo_router());
    fakes::WsClient ws;
    ws.connect(srv.port(), "/ws");
    ws.send_text(std::string(net::MESSAGE_LIMIT, 'a'));
    EXPECT_EQ(ws.read(10s), "echo:" + std::to_string(net::MESSAGE_LIMIT));

    // Refused as soon as the frame announces more, whatever follows.
    RawWs raw(srv.port(), "/ws");
    raw.send(RawWs::frame(1, true, 16u * 1024 * 1024, std::string(1000, 'b')));
    unsigned code = 0;
    EXPECT_TRUE(raw.closed_within(5s, &code));
    EXPECT_EQ(code, 1009u);
    // Fragments that add up to more are refused too.
    RawWs fragments(srv.port(), "/ws");
    fragments.send(RawWs::frame(1, false, net::MESSAGE_LIMIT, std::string(net::MESSAGE_LIMIT, 'c')));
    fragments.send(RawWs::frame(0, true, 1, "d"));
    EXPECT_TRUE(fragments.closed_within(5s, &code));
    EXPECT_EQ(code, 1009u);
}

TEST(WebSocketLimits, ABegunMessageMustEndInTimeButAStreamMayIdle) {
    ShortMessageTime limit(300ms);
    fakes::TestServer srv(echo_router());
    struct Case {
        const char* what;
        std::string bytes;
    } unfinished[] = {
        {"a frame that announces more than it carries", RawWs::frame(1, true, 100000, std::string(50000, 'x'))},
        {"non-final fragments with no final one",
         RawWs::frame(1, false, 10, "0123456789") + RawWs::frame(0, false, 5, "abcde")},
    };
    for (const auto& c : unfinished) {
        RawWs raw(srv.port(), "/ws");
        raw.send(c.bytes);
        EXPECT_TRUE(raw.closed_within(5s)) << c.what;
    }
    EXPECT_TRUE(
        fakes::eventually([] { return fakes::log_count("not finished within 300 ms: closing the connection") == 2; }));
    EXPECT_TRUE(fakes::log_contains("[ws] message from 127.0.0.1:"));

    // Silence between messages is no unfinished message, and a message finished in time is read.
    RawWs patient(srv.port(), "/ws");
    std::this_thread::sleep_for(400ms);
    patient.send(RawWs::frame(1, false, 3, "abc"));
    std::this_thread::sleep_for(100ms);
    patient.send(RawWs::frame(0, true, 3, "def"));
    EXPECT_FALSE(patient.closed_within(600ms));
    EXPECT_EQ(fakes::log_count("not finished within"), 2u);
}
