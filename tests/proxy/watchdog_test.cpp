// The dead-man watchdog with an injected governor clock and a short period.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/proxy_fixture.hpp"
#include "governor.hpp"
#include "logger.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_v2.hpp"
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

const std::string kTrip = "[governor] deadman: no command for 300s with toy active, forcing stop";

std::vector<std::int64_t> queued() {
    std::lock_guard lock(proxy::PENDING_LOVENSE().mutex);
    std::vector<std::int64_t> out;
    for (auto& c : proxy::PENDING_LOVENSE().commands) out.push_back(c.at("intensity").get<std::int64_t>());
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
    EXPECT_LT(line_of(kTrip), line_of("intensity=0, queue depth=2"));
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
    proxy::forward(70);
    g_seconds = 400;
    auto p = start_proxy();
    EXPECT_TRUE(eventually([] { return queued() == std::vector<std::int64_t>{70, 0}; }, 2s));
    EXPECT_TRUE(log_contains(kTrip));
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
