// The Handy emulator driven by a page on the browser link: enable and disable over "/game-link",
// and what a game's requests send to the page.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "proxy_handy_emu/server.hpp"

using namespace fakes;
using json = nlohmann::json;
namespace handy = proxy_handy_emu;

namespace {

void run_sync(asio::awaitable<void> aw) {
    std::promise<void> p;
    asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr) { p.set_value(); });
    p.get_future().get();
}

const json VELOCITY_55 =
    json::parse(R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":55})");
const json STOP = json::parse(R"({"kind":"stop","type":"handy-cmd","value":0})");

// The web page: the real bridge with a fake page on its browser link.
class HandyLink : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_ = start_proxy(&dir_);
        page_.connect(proxy_.bridge, "/game-link?token=" + proxy_.token);
        ASSERT_TRUE(eventually([] { return log_contains("[buttplug] browser /game-link connected (bridge 1)"); }));
    }

    void send(const json& message) { page_.send_text(message.dump()); }

    // The next message on the link, or null when none comes in time.
    json next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        auto text = page_.read(timeout);
        return text ? json::parse(*text) : json();
    }

    // Enables the emulator on an ephemeral port through the link and gives the port it got.
    std::uint16_t enable() {
        send({{"type", "handy-emu-enable"}, {"port", 0}});
        EXPECT_EQ(next(), json::parse(R"({"error":null,"listening":true,"port":0,"type":"handy-emu-status"})"));
        return handy::testing::listening_port().value_or(0);
    }

    // Asks for something that only answers; every message the page gets before the answer was
    // sent before it.
    std::vector<json> until_sentinel() {
        send({{"type", "handy-emu-enable"}, {"port", 0}});
        std::vector<json> before;
        for (;;) {
            json m = next();
            if (m.is_null() || m.value("type", "") == "handy-emu-status") break;
            before.push_back(std::move(m));
        }
        return before;
    }

    HttpResult put(std::uint16_t port, const std::string& path, const std::string& body = "") {
        return http_request(port, "PUT", path, {{"content-type", "application/json"}}, body);
    }

    sorv_test::TempDir dir_;
    RunningProxy proxy_;
    WsClient page_;
};

}  // namespace

TEST_F(HandyLink, VelocityCommandsReachThePageWithTheStoredLimits) {
    auto port = enable();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(log_contains("[handy-emu] server listening on 127.0.0.1:0"));

    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":55.7})").body, R"({"result":0})");
    EXPECT_EQ(next(), VELOCITY_55);

    struct Case {
        std::string path, body;
        json message;  // null: nothing reaches the page
    };
    const std::vector<Case> cases = {
        {"/api/v2/hamp/velocity", R"({"velocity":250})",
         json::parse(R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":100})")},
        {"/api/v2/slide/min", R"({"min":12.9})", nullptr},
        {"/api/v2/slide/max", R"({"max":150})", nullptr},
        {"/api/v2/hamp/velocity", R"({"velocity":-5})",
         json::parse(R"({"kind":"velocity","slide_max":100,"slide_min":12,"type":"handy-cmd","value":0})")},
        {"/api/v2/slide/max", R"({"max":8})", nullptr},
        {"/api/v2/hamp/velocity", R"({"velocity":"50"})",
         json::parse(R"({"kind":"velocity","slide_max":8,"slide_min":12,"type":"handy-cmd","value":0})")},
        {"/api/v2/hamp/velocity", "not json",
         json::parse(R"({"kind":"velocity","slide_max":8,"slide_min":12,"type":"handy-cmd","value":0})")},
        {"/api/v2/mode", R"({"mode":"HAMP"})", nullptr},
        {"/api/v2/hamp/start", "", nullptr},
        {"/api/v2/hstp/sync", R"({"rtd":3})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        ASSERT_EQ(put(port, c.path, c.body).status, 200u);
        auto got = until_sentinel();
        if (c.message.is_null()) {
            EXPECT_TRUE(got.empty()) << json(got).dump();
        } else {
            ASSERT_EQ(got.size(), 1u) << json(got).dump();
            EXPECT_EQ(got[0], c.message);
        }
    }
}

TEST_F(HandyLink, HampStopSendsOneStopOnlyWhenTheMotionRan) {
    auto port = enable();
    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":55})").status, 200u);
    EXPECT_EQ(next(), VELOCITY_55);

    // The first stop sends the message, the second finds the motion stopped; both log and answer.
    for (int i = 0; i < 2; ++i) {
        auto r = put(port, "/api/v2/hamp/stop");
        EXPECT_EQ(r.body, R"({"result":0})");
        auto got = until_sentinel();
        if (i == 0) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], STOP);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
    EXPECT_EQ(log_count("[handy-emu] HAMP stop"), 2u);

    // HAMP start alone sends nothing; a stop after it does.
    ASSERT_EQ(put(port, "/api/v2/hamp/start").status, 200u);
    EXPECT_TRUE(until_sentinel().empty());
    ASSERT_EQ(put(port, "/api/v2/hamp/stop").status, 200u);
    EXPECT_EQ(until_sentinel(), std::vector<json>{STOP});

    // A velocity of 0 leaves the motion flagged, so a stop after it is sent too.
    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":0})").status, 200u);
    EXPECT_EQ(next()["value"], 0);
    ASSERT_EQ(put(port, "/api/v2/hamp/stop").status, 200u);
    EXPECT_EQ(until_sentinel(), std::vector<json>{STOP});
}

TEST_F(HandyLink, DisableRepliesAndSendsTheStopOnlyWhenAServerRan) {
    // Nothing running: the reply alone, no line.
    send({{"type", "handy-emu-disable"}});
    EXPECT_EQ(next(), json::parse(R"({"listening":false,"port":0,"type":"handy-emu-status"})"));
    EXPECT_FALSE(log_contains("[handy-emu]"));

    // Running without motion: the stop message first, then the reply.
    auto port = enable();
    send({{"type", "handy-emu-disable"}});
    EXPECT_EQ(next(), STOP);
    EXPECT_EQ(next(), json::parse(R"({"listening":false,"port":0,"type":"handy-emu-status"})"));
    EXPECT_EQ(log_count("[handy-emu] server stopped"), 1u);
    EXPECT_FALSE(port_open(port));

    // Again: nothing more.
    send({{"type", "handy-emu-disable"}});
    EXPECT_EQ(next(), json::parse(R"({"listening":false,"port":0,"type":"handy-emu-status"})"));
    EXPECT_EQ(log_count("[handy-emu] server stopped"), 1u);
}

TEST_F(HandyLink, EnableOnATakenPortRepliesWithTheBindError) {
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto taken_port = taken.local_endpoint().port();
    send({{"type", "handy-emu-enable"}, {"port", taken_port}});
    json expected = {{"error", "port_in_use: Address already in use (os error 98)"},
                     {"listening", false},
                     {"port", taken_port},
                     {"type", "handy-emu-status"}};
    EXPECT_EQ(next(), expected);
    EXPECT_TRUE(log_contains("[handy-emu] bind :" + std::to_string(taken_port) + " failed: "));
    EXPECT_FALSE(handy::testing::listening_port());

    // A running server is stopped first (stop message, then the failed reply).
    enable();
    send({{"type", "handy-emu-enable"}, {"port", taken_port}});
    EXPECT_EQ(next(), STOP);
    EXPECT_EQ(next(), expected);
}

TEST_F(HandyLink, SecondEnableOnTheRunningPortChangesNothing) {
    auto port = enable();
    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":55})").status, 200u);
    EXPECT_EQ(next(), VELOCITY_55);
    EXPECT_TRUE(until_sentinel().empty());  // the same enable again: the reply only
    EXPECT_EQ(log_count("[handy-emu] server listening on "), 1u);
    EXPECT_EQ(handy::testing::listening_port(), port);
    // The motion was not touched.
    ASSERT_EQ(put(port, "/api/v2/hamp/stop").status, 200u);
    EXPECT_EQ(next(), STOP);
}

TEST_F(HandyLink, HampStopAndForceStopAtOnceSendOneStop) {
    auto port = enable();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":40})").status, 200u);
        ASSERT_EQ(next()["value"], 40);
        std::promise<void> go;
        auto ready = go.get_future().share();
        std::thread game([&] {
            ready.wait();
            put(port, "/api/v2/hamp/stop");
        });
        std::thread watchdog([&] {
            ready.wait();
            run_sync(handy::force_stop());
        });
        go.set_value();
        game.join();
        watchdog.join();
        EXPECT_EQ(until_sentinel(), std::vector<json>{STOP});
    }
}

TEST_F(HandyLink, ConnectionKeptOpenAcrossADisableStillDrivesThePage) {
    auto port = enable();
    // A game connection that stays open: a raw keep-alive request now, another after the disable.
    asio::io_context ctx;
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::address_v4::loopback(), port});
    auto exchange = [&](const std::string& body) {
        std::string req =
            "PUT /api/v2/hamp/velocity HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
            "content-length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(sock, asio::buffer(req));
        std::string got;
        std::array<char, 1024> buf;
        while (got.find(R"({"result":0})") == std::string::npos) {
            auto n = sock.read_some(asio::buffer(buf));
            got.append(buf.data(), n);
        }
        return got;
    };
    exchange(R"({"velocity":55})");
    EXPECT_EQ(next(), VELOCITY_55);

    send({{"type", "handy-emu-disable"}});
    EXPECT_EQ(next(), STOP);
    EXPECT_EQ(next()["type"], "handy-emu-status");
    EXPECT_FALSE(port_open(port));

    exchange(R"({"velocity":30})");
    EXPECT_EQ(next(),
              json::parse(R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":30})"));
}
