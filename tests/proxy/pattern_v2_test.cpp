// The PatternV2 player: keyframe reader, interpolation, the commands' effect on the player and
// the ticker, with an injected monotonic clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_v2.hpp"

using namespace fakes;
using json = nlohmann::json;
using proxy::PatternAction;
using Clock = std::chrono::steady_clock;

namespace {

// A monotonic clock that moves only when told to.
std::atomic<std::int64_t> g_clock_ms{0};
const Clock::time_point kBase = Clock::now();
void use_fake_clock() {
    g_clock_ms = 0;
    proxy::testing::set_pattern_clock([] { return kBase + std::chrono::milliseconds(g_clock_ms.load()); });
}
void set_clock(std::int64_t ms) { g_clock_ms = ms; }

// The intensities queued by page::forward since the last call, oldest first.
std::vector<std::int64_t> drain() {
    auto& q = page::PENDING_LOVENSE();
    std::lock_guard lock(q.mutex);
    std::vector<std::int64_t> out;
    for (auto& c : q.commands) out.push_back(c.at("intensity").get<std::int64_t>());
    q.commands.clear();
    return out;
}

void command(const std::string& body_text) {
    json body = json::parse(body_text);
    std::string type = body.at("type");
    if (type == "Setup")
        proxy::pattern_v2_setup(body, body_text);
    else if (type == "Play" || type == "Resume")
        proxy::pattern_v2_play(type, body);
    else
        proxy::pattern_v2_stop(type);
}

const std::string kRamp =
    R"({"command":"PatternV2","type":"Setup","actions":[{"ts":0,"pos":0},{"ts":1000,"pos":100}]})";

// The level sent by a tick at video time t (nothing when it did not change).
std::vector<std::int64_t> tick_at(std::int64_t t) {
    set_clock(t);
    proxy::pattern_v2_step();
    return drain();
}

using Levels = std::vector<std::int64_t>;

}  // namespace

TEST(PatternV2Level, InterpolatesBetweenTheFirstQualifyingPair) {
    struct Case {
        std::vector<PatternAction> actions;
        std::int64_t t;
        std::int64_t level;
    } cases[] = {
        {{{0, 0}, {1000, 100}}, 250, 25},
        {{{0, 0}, {1000, 100}}, 500, 50},
        {{{0, 0}, {1000, 100}}, 999, 100},  // 99.9 rounds up
        {{{0, 0}, {1000, 100}}, 1000, 100},
        {{{0, 0}, {1000, 100}}, 5000, 100},
        {{{0, 0}, {1000, 1}}, 500, 1},  // 0.5 rounds half away from zero
        {{{0, 100}, {1000, 0}}, 250, 75},
        {{{1000, 80}, {2000, 100}}, 400, 0},  // before the first keyframe
        {{{1000, 80}, {2000, 100}}, -5, 0},
        {{{0, 150}, {10, 150}}, 10, 100},  // clamped
        {{{0, -20}, {10, -20}}, 10, 0},
        {{{0, 0}, {10, 150}}, 5, 75},
        {{{1000, 50}, {1000, 100}, {2000, 0}}, 1000, 100},  // zero-length first pair does not qualify
        {{{2000, 10}, {500, 60}}, 100, 0},                  // out of order: t < last.ts and t < first.ts
        {{{0, 10}, {2000, 30}, {1000, 60}}, 500, 15},       // out of order: pairs taken in list order
        {{{0, 40}}, 0, 40},
        {{}, 100, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy::pattern_level(c.actions, c.t), c.level)
            << "t=" << c.t << " first pos=" << (c.actions.empty() ? 0 : c.actions[0].pos);
    }
}

TEST(PatternV2Keyframes, ReadWholeOrNotAtAll) {
    struct Case {
        std::string actions;  // the value of "actions"
        std::vector<PatternAction> read;
    } cases[] = {
        {R"([{"ts":0,"pos":0},{"ts":1000,"pos":100}])", {{0, 0}, {1000, 100}}},
        {R"([[0,0],[1000,100]])", {{0, 0}, {1000, 100}}},
        {R"([{"ts":0,"pos":5,"extra":"x"},[10,20]])", {{0, 5}, {10, 20}}},
        {R"([{"ts":-5,"pos":150}])", {{-5, 150}}},
        {R"([{"ts":9223372036854775807,"pos":-9223372036854775808}])",
         {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}}},
        {R"([])", {}},
        {R"([{"ts":0,"pos":0},{"ts":1000}])", {}},
        {R"([{"ts":0,"pos":0},{"ts":500.5,"pos":1}])", {}},
        {R"([{"ts":500.0,"pos":1}])", {}},
        {R"([{"ts":1e3,"pos":1}])", {}},
        {R"([{"ts":"0","pos":1}])", {}},
        {R"([{"ts":9223372036854775808,"pos":1}])", {}},
        {R"([[0,0,0]])", {}},
        {R"([[0]])", {}},
        {R"([{"ts":0,"pos":0},null])", {}},
        {R"([{"ts":0,"pos":1,"pos":2}])", {}},  // a key given twice
        {R"({"ts":0,"pos":0})", {}},
        {R"("x")", {}},
    };
    for (const auto& c : cases) {
        std::string text = R"({"command":"PatternV2","type":"Setup","actions":)" + c.actions + "}";
        EXPECT_EQ(proxy::read_keyframes(json::parse(text), text), c.read) << c.actions;
    }
    std::string absent = R"({"type":"Setup"})";
    EXPECT_TRUE(proxy::read_keyframes(json::parse(absent), absent).empty());
    // A repeated key elsewhere in the body does not spoil the list.
    std::string other = R"({"type":"Setup","x":{"a":1,"a":2},"actions":[[0,1]]})";
    EXPECT_EQ(proxy::read_keyframes(json::parse(other), other), (std::vector<PatternAction>{{0, 1}}));
}

TEST(PatternV2Player, PlaysARampSendingOnlyChanges) {
    use_fake_clock();
    command(kRamp);
    EXPECT_TRUE(log_contains("[lovense] PatternV2 Setup, 2 keyframes, last ts 1000 ms"));
    EXPECT_EQ(tick_at(0), Levels{});  // loaded, not playing: nothing
    command(R"({"type":"Play","startTime":0})");
    EXPECT_TRUE(log_contains("[lovense] PatternV2 Play anchor video_ms=0 (keyframes=2)"));
    EXPECT_EQ(tick_at(0), Levels{0});  // the first level after a Setup is always sent
    EXPECT_EQ(tick_at(4), Levels{});   // still 0
    EXPECT_EQ(tick_at(250), Levels{25});
    EXPECT_EQ(tick_at(250), Levels{});
    EXPECT_EQ(tick_at(500), Levels{50});
    EXPECT_EQ(tick_at(1000), Levels{100});
    EXPECT_EQ(tick_at(1500), Levels{});
    EXPECT_EQ(tick_at(400000), Levels{});  // a steady level is never sent again
    EXPECT_TRUE(log_contains("[lovense] no WS, queued for /lovense-poll, intensity=25"));
}

TEST(PatternV2Player, PlayAnchorsAtStartPlusOffsetReadAsIntegersOnly) {
    use_fake_clock();
    struct Case {
        std::string body;
        std::string line;
    } cases[] = {
        {R"({"type":"Play","startTime":2000,"offsetTime":-500})",
         "[lovense] PatternV2 Play anchor video_ms=1500 (keyframes=0)"},
        {R"({"type":"Play","startTime":1500.0})", "[lovense] PatternV2 Play anchor video_ms=0 (keyframes=0)"},
        {R"({"type":"Resume","startTime":"100","offsetTime":7})",
         "[lovense] PatternV2 Resume anchor video_ms=7 (keyframes=0)"},
        {R"({"type":"Play","startTime":9223372036854775807,"offsetTime":1})",
         "[lovense] PatternV2 Play anchor video_ms=-9223372036854775808 (keyframes=0)"},  // wraps
        {R"({"type":"Play","startTime":9223372036854775808})",
         "[lovense] PatternV2 Play anchor video_ms=0 (keyframes=0)"},
    };
    for (const auto& c : cases) {
        command(c.body);
        EXPECT_TRUE(log_contains(c.line)) << c.body;
    }
    // Playing without keyframes sends nothing, and a Setup removes the anchor again.
    EXPECT_EQ(tick_at(0), Levels{});
    command(kRamp);
    EXPECT_EQ(tick_at(500), Levels{});
    command(R"({"type":"Play","startTime":500})");
    EXPECT_EQ(tick_at(500), Levels{50});
    EXPECT_EQ(tick_at(750), Levels{75});  // elapsed 250 ms since the anchor
}

TEST(PatternV2Player, SetupLinesReportCountAndTheLastKeyframeInListOrder) {
    command(R"({"type":"Setup","actions":[{"ts":2000,"pos":1},{"ts":500,"pos":2}]})");
    EXPECT_TRUE(log_contains("[lovense] PatternV2 Setup, 2 keyframes, last ts 500 ms"));
    command(R"({"type":"Setup","actions":[{"ts":0,"pos":0},{"ts":500.5,"pos":1}]})");
    EXPECT_TRUE(log_contains("[lovense] PatternV2 Setup, 0 keyframes, last ts 0 ms"));
    std::lock_guard lock(proxy::PATTERN_V2().mutex);
    EXPECT_TRUE(proxy::PATTERN_V2().state.actions.empty());
    EXPECT_EQ(proxy::PATTERN_V2().state.last_sent, -1);
}

TEST(PatternV2Player, StopAndPauseSendZeroAtOnceAndKeepTheLastWorkedOutLevel) {
    use_fake_clock();
    // Stop while nothing plays still sends 0.
    command(R"({"type":"Stop"})");
    EXPECT_TRUE(log_contains("[lovense] PatternV2 Stop"));
    EXPECT_EQ(drain(), Levels{0});

    command(R"({"type":"Setup","actions":[[0,60],[1000,60],[2000,0]]})");
    command(R"({"type":"Play","startTime":0})");
    EXPECT_EQ(tick_at(100), Levels{60});
    command(R"({"type":"Pause"})");
    EXPECT_TRUE(log_contains("[lovense] PatternV2 Pause"));
    EXPECT_EQ(drain(), Levels{0});
    EXPECT_EQ(tick_at(200), Levels{});  // paused: nothing worked out
    // Resume where the level is again 60: the toy was stopped, so 60 goes out again.
    command(R"({"type":"Resume","startTime":300})");
    EXPECT_EQ(tick_at(200), Levels{60});
    EXPECT_EQ(tick_at(1700), Levels{12});  // video time 300 + 1500 = 1800
    // Resume where the level is 0 sends nothing: the toy already stands at 0.
    command(R"({"type":"Stop"})");
    EXPECT_EQ(drain(), Levels{0});
    command(R"({"type":"Play","startTime":5000})");
    EXPECT_EQ(tick_at(1700), Levels{});
}

TEST(PatternV2Player, SetupWhilePlayingHoldsTheLastLevelUntilTheNextPlay) {
    use_fake_clock();
    command(kRamp);
    command(R"({"type":"Play","startTime":0})");
    EXPECT_EQ(tick_at(300), Levels{30});
    command(R"({"type":"Setup","actions":[[0,90],[10,90]]})");
    EXPECT_EQ(tick_at(400), Levels{});  // no anchor: not even 0 is sent
    {
        std::lock_guard lock(proxy::PATTERN_V2().mutex);
        EXPECT_TRUE(proxy::PATTERN_V2().state.playing);
    }
    command(R"({"type":"Play","startTime":0})");
    EXPECT_EQ(tick_at(400), Levels{90});
}

TEST(PatternV2Ticker, TheRunningTickerPlaysAPatternPostedToTheEmulator) {
    use_fake_clock();
    set_clock(0);
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);  // runs the real 16 ms ticker
    auto post = [&](const std::string& body) {
        auto r = http_request(p.emulator, "POST", "/command", {{"content-type", "application/json"}}, body);
        EXPECT_EQ(r.body, R"({"code":200,"type":"OK"})");
    };
    post(kRamp);
    post(R"({"command":"PatternV2","type":"Play","startTime":0,"offsetTime":0})");
    EXPECT_TRUE(eventually([] { return log_contains("intensity=0, queue depth=1"); }));
    set_clock(500);
    EXPECT_TRUE(eventually([] { return log_contains("intensity=50, queue depth=2"); }));
    set_clock(1200);
    EXPECT_TRUE(eventually([] { return log_contains("intensity=100, queue depth=3"); }));
    post(R"({"command":"PatternV2","type":"Stop"})");
    EXPECT_TRUE(eventually([] { return log_contains("intensity=0, queue depth=4"); }));
    auto r = http_request(p.bridge, "GET", "/lovense-poll", p.auth());
    json cmds = json::parse(r.body).at("commands");
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[1].dump(), R"({"action":"vibrate","intensity":50,"lovense":true})");
}

std::atomic<int> g_clock_calls{0};

TEST(PatternV2Ticker, TicksHeldUpComeBackToBackInsteadOfBeingSkipped) {
    // Each computing tick reads the clock once; count the ticks of a ticker whose strand is
    // blocked for 10 periods in the middle of its run.
    proxy::testing::set_pattern_clock([] {
        ++g_clock_calls;
        return kBase;
    });
    proxy::testing::set_pattern_period(std::chrono::milliseconds(20));
    command(kRamp);
    command(R"({"type":"Play","startTime":0})");
    const int before = g_clock_calls.load();

    net::start_runtime();
    auto strand = net::new_strand();
    const auto start = Clock::now();
    auto task = net::spawn(strand, proxy::pattern_v2_tick(), net::log_failure("[test] ticker failed: "));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    asio::post(strand, [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A ticker that skipped the held-up ticks stays about 10 behind its schedule for good; one
    // that makes them up is back on schedule soon after (allowing for a loaded machine).
    long ticks = 0, elapsed_periods = 0;
    const bool on_schedule = eventually(
        [&] {
            elapsed_periods = (Clock::now() - start) / std::chrono::milliseconds(20);
            ticks = g_clock_calls.load() - before;
            return ticks >= elapsed_periods - 2;
        },
        std::chrono::seconds(2));
    task.abort();
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_TRUE(on_schedule) << ticks << " ticks in " << elapsed_periods << " periods";
    EXPECT_LE(ticks, elapsed_periods + 2);
}

TEST(PatternV2Ticker, WaitsUnscheduledWhileNothingPlaysAndStartsAtOnceOnPlay) {
    auto counts = [] { return proxy::testing::pattern_tickers(); };
    std::size_t earlier = 0;  // tickers that earlier tests left running
    auto all_waiting = [&] {
        auto c = counts();
        return c.running > earlier && c.waiting == c.running;
    };
    // Whatever an earlier test left playing stops, and its tickers wait, before the clock changes.
    command(R"({"type":"Stop"})");
    EXPECT_TRUE(eventually([&] {
        auto c = counts();
        earlier = c.running;
        return c.waiting == c.running;
    }));
    use_fake_clock();
    set_clock(0);
    drain();
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto post = [&](const std::string& body) {
        auto r = http_request(p.emulator, "POST", "/command", {{"content-type", "application/json"}}, body);
        EXPECT_EQ(r.body, R"({"code":200,"type":"OK"})");
    };
    Levels sent;
    auto sends = [&](std::int64_t level) {
        return eventually([&] {
            for (auto l : drain()) sent.push_back(l);
            return std::find(sent.begin(), sent.end(), level) != sent.end();
        });
    };
    // Without a pattern playing, no ticker is scheduled: once the new one has taken its first
    // tick, the tick count stands still, and a Setup alone starts nothing.
    ASSERT_TRUE(eventually(all_waiting));
    post(R"({"command":"PatternV2","type":"Setup","actions":[[0,0],[1000,100]]})");
    const auto idle = counts().ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counts().ticks, idle);
    EXPECT_TRUE(all_waiting());

    // A Play wakes every ticker before its answer comes, and the pattern's level goes out.
    const auto play_at = Clock::now();
    post(R"({"command":"PatternV2","type":"Play","startTime":333})");
    EXPECT_EQ(counts().waiting, 0u);
    EXPECT_TRUE(sends(33));
    set_clock(444);
    EXPECT_TRUE(sends(78));
    // The wait is not made up afterwards: at most the ticks of the time since the Play (a period
    // is 16 ms or more), not a burst for the 300 ms spent waiting.
    {
        auto c = counts();
        const long periods = (Clock::now() - play_at) / std::chrono::milliseconds(16);
        EXPECT_LE(static_cast<long>(c.ticks - idle), static_cast<long>(c.running) * (periods + 2));
    }

    // Stop: back to waiting; Resume wakes them again.
    post(R"({"command":"PatternV2","type":"Stop"})");
    EXPECT_TRUE(sends(0));
    EXPECT_TRUE(eventually(all_waiting));
    post(R"({"command":"PatternV2","type":"Resume","startTime":900})");
    EXPECT_EQ(counts().waiting, 0u);
    sent.clear();
    EXPECT_TRUE(sends(90));  // video time 900 at the new anchor
    post(R"({"command":"PatternV2","type":"Pause"})");
    EXPECT_TRUE(eventually(all_waiting));
}
