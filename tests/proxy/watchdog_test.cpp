// The dead-man watchdog with an injected governor clock and a short period.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_headset.hpp"
#include "fakes/lovense_game.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "governor/governor.hpp"
#include "log/logger.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_v2.hpp"
#include "proxy/quest.hpp"
#include "proxy/watchdog.hpp"

using namespace fakes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::int64_t> g_seconds{0};
const Clock::time_point kBase = Clock::now();

// The governor's and the player's clocks at g_seconds; the watchdog checks every 5 ms.
void fake_clocks(std::chrono::milliseconds period = 5ms) {
    g_seconds = 0;
    auto now = [] { return kBase + std::chrono::seconds(g_seconds.load()); };
    governor::testing::set_clock(now);
    proxy::testing::set_pattern_clock(now);
    proxy::testing::set_watchdog_period(period);
}

const std::string kTrip = "[governor] deadman: no command for 300s with toy active, ";
const std::string kTripToPoll = kTrip + "no live page, stop queued for /lovense-poll";
const std::string kTripReached = kTrip + "forcing stop";

std::vector<std::int64_t> queued() {
    std::lock_guard lock(page::PENDING_LOVENSE().mutex);
    std::vector<std::int64_t> out;
    for (auto& c : page::PENDING_LOVENSE().commands) out.push_back(c.at("intensity").get<std::int64_t>());
    return out;
}

// Index of the first log line holding text, or -1.
int line_of(const std::string& text) {
    auto lines = logger::recent(500);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(DeadmanWatchdog, StopsALevelLeftRunningAfter300sAndOnlyOncePerSilence) {
    fake_clocks();
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    http_request(p.emulator, "GET", "/Vibrate?v=10");  // 50 at T = 0
    g_seconds = 299;
    std::this_thread::sleep_for(60ms);  // a dozen checks
    EXPECT_FALSE(log_contains(kTrip));

    g_seconds = 300;
    ASSERT_TRUE(eventually([] { return log_contains("queued for /lovense-poll, intensity=0, queue depth=2"); }));
    ASSERT_TRUE(eventually([] { return log_contains(kTripToPoll); }));
    EXPECT_GT(line_of(kTripToPoll), line_of("intensity=0, queue depth=2"));  // said once its fate is known
    EXPECT_FALSE(log_contains(kTripReached));
    EXPECT_EQ(queued(), (std::vector<std::int64_t>{50, 0}));

    // Nothing more on later checks, however long the silence.
    g_seconds = 5000;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(log_count(kTrip), 1u);
    EXPECT_EQ(queued().size(), 2u);

    // A new level above 0 arms it again.
    http_request(p.emulator, "GET", "/Rotate?v=4");
    g_seconds = 5300;
    ASSERT_TRUE(eventually([] { return log_count(kTrip) == 2; }));
    EXPECT_TRUE(eventually([] { return queued() == std::vector<std::int64_t>{50, 0, 20, 0}; }));
}

TEST(DeadmanWatchdog, ALastLevelOfZeroNeverTrips) {
    fake_clocks();
    auto p = start_proxy();
    http_request(p.emulator, "GET", "/Vibrate?v=10");
    http_request(p.emulator, "GET", "/Stop");
    g_seconds = 100000;
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(log_contains(kTrip));
    EXPECT_EQ(queued(), (std::vector<std::int64_t>{50, 0}));
}

TEST(DeadmanWatchdog, TheFirstCheckComesAtOnce) {
    fake_clocks(std::chrono::hours(1));
    page::forward(70);
    g_seconds = 400;
    auto p = start_proxy();
    EXPECT_TRUE(eventually([] { return queued() == std::vector<std::int64_t>{70, 0}; }, 2s));
    EXPECT_TRUE(eventually([] { return log_contains(kTripToPoll); }));
}

TEST(DeadmanWatchdog, APatternHoldingOneLevelIsStoppedAndNotResentWhileItHolds) {
    fake_clocks();
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto post = [&](const std::string& body) {
        http_request(p.emulator, "POST", "/command", {{"content-type", "application/json"}}, body);
    };
    post(R"({"command":"PatternV2","type":"Setup","actions":[[0,60],[1000000,60]]})");
    post(R"({"command":"PatternV2","type":"Play","startTime":0})");
    ASSERT_TRUE(eventually([] { return queued() == std::vector<std::int64_t>{60}; }));
    g_seconds = 301;  // the pattern still holds 60 and sends nothing
    ASSERT_TRUE(eventually([] { return log_contains(kTrip); }));
    EXPECT_TRUE(eventually([] { return queued() == std::vector<std::int64_t>{60, 0}; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(queued(), (std::vector<std::int64_t>{60, 0}));  // the ticker does not send 60 again
}

// With a page connected the stop goes live, also to a page that is behind: it waits as the newest
// level, the line says so, and once the page reads, the stop is the last level it gets and the
// line says "forcing stop". Nothing goes to "/lovense-poll".
TEST(DeadmanWatchdog, TheStopReachesAConnectedPageThatIsBehindAndItsLineSaysWhen) {
    fake_clocks();
    FakeHeadset headset;
    proxy::testing::set_quest_port(headset.port());
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    WsPeer page(p.bridge, "/?token=" + p.token + "&ip=127.0.0.1", 4096);
    ASSERT_TRUE(headset.accept());
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        return page::ACTIVE_WS().sender.has_value();
    }));
    page.pause_reading();
    lovense_burst(p.emulator, 2000);  // the last levels 100, 5, 10, ...
    g_seconds = 300;
    ASSERT_TRUE(eventually([] { return log_contains("[lovense] forwarded to active WS, intensity=0"); }));
    std::this_thread::sleep_for(1500ms);  // past the watchdog's wait for the page
    // The page's system may still take a little while the page does not read (it compacts its
    // receive buffer): the line says which happened.
    const bool reached_at_once = log_contains(kTripReached);
    EXPECT_NE(reached_at_once, log_contains(kTrip + "stop waiting for the page, which is not reading"));
    EXPECT_TRUE(queued().empty());

    page.resume_reading();
    std::int64_t last = -1;
    while (auto m = page.next(2000ms)) last = nlohmann::json::parse(*m).at("intensity").get<std::int64_t>();
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(eventually([] { return log_contains(kTripReached); }));
    EXPECT_EQ(log_count(kTrip), reached_at_once ? 1u : 2u);
    EXPECT_TRUE(queued().empty());

    // A page that reads gets the next trip's stop at once, and the line says so at once.
    http_request(p.emulator, "GET", "/Vibrate?v=10");
    ASSERT_EQ(page.next(2000ms), std::optional<std::string>(R"({"action":"vibrate","intensity":50,"lovense":true})"));
    g_seconds = 700;
    EXPECT_EQ(page.next(2000ms), std::optional<std::string>(R"({"action":"vibrate","intensity":0,"lovense":true})"));
    EXPECT_TRUE(eventually([] { return log_count(kTripReached) == 2; }));
    EXPECT_EQ(log_count(kTrip), reached_at_once ? 2u : 3u);
}
