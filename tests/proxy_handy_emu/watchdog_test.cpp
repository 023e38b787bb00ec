// The dead-man watchdog stopping a Handy motion that a game left running: the page sees the
// Lovense stop first, then the Handy stop, once per silence.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "governor/governor.hpp"
#include "proxy/watchdog.hpp"
#include "proxy_handy_emu/server.hpp"

using namespace fakes;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::atomic<std::int64_t> g_seconds{0};
const auto kBase = std::chrono::steady_clock::now();

const json STOP = json::parse(R"({"kind":"stop","type":"handy-cmd","value":0})");
// No relay page is connected in these tests: the trip line says where the Lovense stop went.
const std::string kTrip =
    "[governor] deadman: no command for 300s with toy active, no live page, stop queued for /lovense-poll";

class HandyWatchdog : public ::testing::Test {
protected:
    void SetUp() override {
        // The governor runs on g_seconds; the watchdog checks every 5 ms.
        g_seconds = 0;
        governor::testing::set_clock([] { return kBase + std::chrono::seconds(g_seconds.load()); });
        proxy::testing::set_watchdog_period(5ms);
        proxy_ = start_proxy(&dir_);
        page_.connect(proxy_.bridge, "/game-link?token=" + proxy_.token);
        page_.send_text(R"({"type":"handy-emu-enable","port":0})");
        ASSERT_EQ(next()["type"], "handy-emu-status");
        handy_ = proxy_handy_emu::testing::listening_port().value_or(0);
        ASSERT_NE(handy_, 0);
    }

    json next(std::chrono::milliseconds timeout = 5000ms) {
        auto text = page_.read(timeout);
        return text ? json::parse(*text) : json();
    }

    // Every message the page gets before the answer to a message that only answers.
    std::vector<json> until_sentinel() {
        page_.send_text(R"({"type":"handy-emu-enable","port":0})");
        std::vector<json> before;
        for (json m = next(); !m.is_null() && m.value("type", "") != "handy-emu-status"; m = next())
            before.push_back(std::move(m));
        return before;
    }

    void velocity(int v) {
        ASSERT_EQ(http_request(handy_, "PUT", "/api/v2/hamp/velocity", {{"content-type", "application/json"}},
                               json{{"velocity", v}}.dump())
                      .status,
                  200u);
    }

    // The Lovense commands the page collects from the bridge.
    json poll() {
        return json::parse(http_request(proxy_.bridge, "GET", "/lovense-poll", proxy_.auth()).body)["commands"];
    }

    sorv_test::TempDir dir_;
    RunningProxy proxy_;
    WsClient page_;
    std::uint16_t handy_ = 0;
};

const json LOVENSE_STOP = json::parse(R"({"action":"vibrate","intensity":0,"lovense":true})");

}  // namespace

TEST_F(HandyWatchdog, VelocityLeftRunningIsStoppedAfter300sLovenseFirstThenHandyOnce) {
    velocity(55);
    ASSERT_EQ(next()["value"], 55);

    g_seconds = 299;
    std::this_thread::sleep_for(60ms);  // a dozen checks
    EXPECT_TRUE(until_sentinel().empty());
    EXPECT_EQ(poll(), json::array());

    g_seconds = 300;
    EXPECT_EQ(next(), STOP);
    // By the time the Handy stop arrives the Lovense stop is already waiting for the page.
    EXPECT_EQ(poll(), json::array({LOVENSE_STOP}));
    EXPECT_EQ(log_count(kTrip), 1u);

    // Later checks of the same silence send nothing more.
    g_seconds = 5000;
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(until_sentinel().empty());
    EXPECT_EQ(poll(), json::array());
    EXPECT_EQ(log_count(kTrip), 1u);
    auto state = http_request(handy_, "GET", "/api/v2/hamp/velocity");
    EXPECT_EQ(state.body, R"({"result":0,"velocity":0})");

    // A new velocity arms it again.
    velocity(20);
    ASSERT_EQ(next()["value"], 20);
    g_seconds = 5300;
    EXPECT_EQ(next(), STOP);
    EXPECT_EQ(poll(), json::array({LOVENSE_STOP}));
}

TEST_F(HandyWatchdog, AVelocityOfZeroDisarmsIt) {
    velocity(55);
    ASSERT_EQ(next()["value"], 55);
    g_seconds = 200;
    velocity(0);
    ASSERT_EQ(next()["value"], 0);
    g_seconds = 100000;
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(until_sentinel().empty());
    EXPECT_FALSE(log_contains(kTrip));
    EXPECT_EQ(poll(), json::array());
}

TEST_F(HandyWatchdog, ALovenseTripAlsoStopsAFlaggedHandyMotionButNotAStoppedOne) {
    // HAMP start flags the motion without arming the governor; a Lovense level arms it.
    ASSERT_EQ(http_request(handy_, "PUT", "/api/v2/hamp/start").status, 200u);
    ASSERT_EQ(http_request(proxy_.emulator, "GET", "/Vibrate?v=10").status, 200u);
    g_seconds = 300;
    EXPECT_EQ(next(), STOP);
    EXPECT_EQ(poll(),
              json::array({json::parse(R"({"action":"vibrate","intensity":50,"lovense":true})"), LOVENSE_STOP}));

    // No Handy motion: a trip sends only the Lovense stop.
    ASSERT_EQ(http_request(proxy_.emulator, "GET", "/Vibrate?v=4").status, 200u);
    g_seconds = 600;
    ASSERT_TRUE(eventually([] { return log_count(kTrip) == 2; }));
    json collected = json::array();
    EXPECT_TRUE(eventually([&] {
        for (auto& c : poll()) collected.push_back(c);
        return collected.size() == 2;
    }));
    EXPECT_EQ(collected,
              json::array({json::parse(R"({"action":"vibrate","intensity":20,"lovense":true})"), LOVENSE_STOP}));
    EXPECT_TRUE(until_sentinel().empty());
}
