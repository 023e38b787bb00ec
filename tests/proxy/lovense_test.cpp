// The Lovense local API emulator: level parsers, handlers through real sockets, the pending
// queue and the live/queued choice of page::forward.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/clients.hpp"
#include "fakes/proxy_fixture.hpp"
#include "log/logger.hpp"
#include "net/runtime.hpp"
#include "proxy/lovense.hpp"
#include "proxy/quest.hpp"
#include "proxy/request_log.hpp"

using namespace fakes;
using json = nlohmann::json;

namespace {

// The intensities queued since the last poll, oldest first.
std::vector<std::int64_t> poll(const RunningProxy& p) {
    // Each poll drains the queue, so a test can poll after every step and see only what that step
    // queued.
    auto r = http_request(p.bridge, "GET", "/lovense-poll", p.auth());
    EXPECT_EQ(r.status, 200u);
    std::vector<std::int64_t> out;
    const json body = json::parse(r.body);
    for (auto& c : body.at("commands")) {
        // Each entry must be exactly a vibrate command with the lovense flag. Comparing whole
        // dumps also catches an extra key.
        EXPECT_EQ(c.dump(), json({{"action", "vibrate"}, {"intensity", c.at("intensity")}, {"lovense", true}}).dump());
        out.push_back(c.at("intensity").get<std::int64_t>());
    }
    return out;
}

// The plain success body of most emulator answers.
const std::string kOk = R"({"code":200,"type":"OK"})";
// The toys value is itself JSON text carried inside a string, hence the escaped quotes.
const std::string kToys =
    R"({"code":200,"data":{"appType":"remote","platform":"mac","toys":"{\"srvln1\":{\"battery\":100,\"id\":\"srvln1\",\"name\":\"max\",\"nickName\":\"Sorvalinth\",\"status\":\"1\"}}"},"type":"OK"})";

// Posts to the emulator with a JSON content type.
HttpResult post(const RunningProxy& p, const std::string& path, const std::string& body) {
    return http_request(p.emulator, "POST", path, {{"content-type", "application/json"}}, body);
}

}  // namespace

// "v" is used whenever present, even if invalid, and "V" only when "v" is absent. A value is an
// optional single sign and then digits, with no blanks. It must fit in int64: 9223372036854775807
// parses, and one more gives 0.
TEST(LovenseParsers, ParseVReadsVThenCapitalVAndNothingElse) {
    struct Case {
        proxy::QueryMap query;
        std::int64_t level;
    } cases[] = {
        {{}, 0},
        {{{"v", "10"}}, 10},
        {{{"v", "+7"}}, 7},
        {{{"v", "-3"}}, -3},
        {{{"v", "abc"}}, 0},
        {{{"v", ""}}, 0},
        {{{"v", " 5"}}, 0},
        {{{"v", "5 "}}, 0},
        {{{"v", "+-5"}}, 0},
        {{{"v", "+"}}, 0},
        {{{"v", "9223372036854775807"}}, std::numeric_limits<std::int64_t>::max()},
        {{{"v", "9223372036854775808"}}, 0},
        {{{"V", "4"}}, 4},
        {{{"v", "x"}, {"V", "4"}}, 0},  // a bad "v" wins over a good "V"
        {{{"w", "4"}}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Rebuilds the query as text for the failure message.
        for (auto& [k, v] : c.query) shown += k + "=" + v + "&";
        EXPECT_EQ(proxy::parse_v(c.query), c.level) << shown;
    }
}

// The level comes back already multiplied by five: "Vibrate:10,Rotate:15" takes the highest, 15,
// so 75. Stop resets the running level to 0, so "Stop,Vibrate:4" gives 20 and "Vibrate:4,Stop"
// gives 0. A piece that is neither Name:integer nor a bare Stop makes the whole list a miss. Empty
// pieces and white space around a piece are skipped.
TEST(LovenseParsers, ActionListsTakeTheHighestNamedLevelAndStopResetsWhatCameBefore) {
    struct Case {
        std::string action;
        bool hit;
        std::int64_t level;
    } cases[] = {
        {"Vibrate:10,Rotate:5", true, 50},
        {"Vibrate:10,Rotate:15", true, 75},
        {"Vibrate:30", true, 150},  // not clamped here
        {"Vibrate:-5", true, 0},
        {"Vibrate:10,Stop", true, 0},
        {"Stop,Vibrate:10", true, 50},
        {"Stop,Vibrate:4", true, 20},
        {"Vibrate:4,Stop", true, 0},
        {"Stop", true, 0},
        {"Stop:5", false, 0},
        {"", false, 0},
        {"Vibrate: 10", false, 0},
        {"Vibrate :10", false, 0},
        {"Vibrate1:10", false, 0},
        {"vibrate:10", false, 0},
        {"Vibrate:10:5", false, 0},
        {"Vibrate:10.5", false, 0},
        {"Vibrate:", false, 0},
        {"Vibrate:+10", true, 50},
        {"  Vibrate:10  ,", true, 50},
        {"\xC2\xA0Pump:3\xE3\x80\x80", true, 15},  // Unicode white space around a piece
        {"Vibrate:9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        {"Rotate:3,,Pump:1", true, 15},
    };
    for (const auto& c : cases) {
        auto [hit, level] = proxy::parse_game_mode_action(c.action);
        EXPECT_EQ(hit, c.hit) << c.action;
        EXPECT_EQ(level, c.level) << c.action;
    }
}

// Each level maps to five times itself: 10 to 50, 3 to 15, -3 to -15. The ends of the int64 range
// saturate instead of wrapping.
TEST(LovenseParsers, LevelsScaleByRoundingHalfAwayFromZeroAndSaturate) {
    EXPECT_EQ(proxy::lovense_scale(10), 50);
    EXPECT_EQ(proxy::lovense_scale(3), 15);
    EXPECT_EQ(proxy::lovense_scale(-3), -15);
    EXPECT_EQ(proxy::lovense_scale(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(proxy::lovense_scale(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
}

TEST(LovenseEmulator, GetHandlersLogTheirLineAndForwardTheScaledClampedLevel) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // sent is what the next poll must hold: the level times five, clamped to 0 to 100. For
    // example, v=25 gives 125, then 100, and v=-3 gives -15, then 0. An empty list means nothing
    // was forwarded. Only Vibrate lines carry the raw-range tail, Stop ignores v, and Function
    // forwards only on a hit. Preset logs its query as a map of quoted values and forwards
    // nothing.
    struct Case {
        std::string target;
        std::string line;
        std::vector<std::int64_t> sent;
    } cases[] = {
        {"/Vibrate?v=10", "[lovense] GET /Vibrate v=10 (raw=0-20)", {50}},
        {"/Vibrate?v=20", "[lovense] GET /Vibrate v=20 (raw=0-20)", {100}},
        {"/Vibrate?v=25", "[lovense] GET /Vibrate v=25 (raw=0-20)", {100}},
        {"/Vibrate?v=-3", "[lovense] GET /Vibrate v=-3 (raw=0-20)", {0}},
        {"/Vibrate?v=abc", "[lovense] GET /Vibrate v=0 (raw=0-20)", {0}},
        {"/Vibrate", "[lovense] GET /Vibrate v=0 (raw=0-20)", {0}},
        {"/Vibrate?V=4", "[lovense] GET /Vibrate v=4 (raw=0-20)", {20}},
        {"/Vibrate?v=x&V=4", "[lovense] GET /Vibrate v=0 (raw=0-20)", {0}},
        {"/Rotate?v=3", "[lovense] GET /Rotate v=3", {15}},
        {"/Pump?v=%2B2", "[lovense] GET /Pump v=2", {10}},
        {"/Stop?v=10", "[lovense] GET /Stop", {0}},
        {"/Function?action=Vibrate:10,Rotate:15", "[lovense] GET /Function action=\"Vibrate:10,Rotate:15\"", {75}},
        {"/Function?action=Vibrate%3A10", "[lovense] GET /Function action=\"Vibrate:10\"", {50}},
        {"/Function?action=Stop", "[lovense] GET /Function action=\"Stop\"", {0}},
        {"/Function?action=Stop:5", "[lovense] GET /Function action=\"Stop:5\"", {}},
        {"/Function", "[lovense] GET /Function action=\"\"", {}},
        {"/Preset?name=pulse", "[lovense] GET /Preset {\"name\": \"pulse\"}", {}},
        {"/Preset?q=a%22b%5Cc", "[lovense] GET /Preset {\"q\": \"a\\\"b\\\\c\"}", {}},
        {"/Preset", "[lovense] GET /Preset {}", {}},
        // Control characters in the debug form, C1 ones (U+0080 to U+009F) like the rest.
        {"/Preset?c=%01%7F%C2%80%C2%85%C2%9F%C2%A0",
         "[lovense] GET /Preset {\"c\": \"\\u{1}\\u{7f}\\u{80}\\u{85}\\u{9f}\xC2\xA0\"}",
         {}},
    };
    for (const auto& c : cases) {
        auto r = http_request(p.emulator, "GET", c.target);
        EXPECT_EQ(r.status, 200u) << c.target;
        EXPECT_EQ(r.body, kOk) << c.target;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
        EXPECT_TRUE(log_contains(c.line)) << c.target;
        // Polling after each case drains the queue, so every case's expected list stands alone.
        EXPECT_EQ(poll(p), c.sent) << c.target;
    }
    // The Rotate line has no raw tail.
    EXPECT_FALSE(log_contains("[lovense] GET /Rotate v=3 (raw"));
}

TEST(LovenseEmulator, HeadRunsTheGetHandlerWithoutABody) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // HEAD gets the GET handler's log line and queued command, while the body is dropped.
    auto r = http_request(p.emulator, "HEAD", "/Vibrate?v=10");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(log_contains("[lovense] GET /Vibrate v=10 (raw=0-20)"));
    EXPECT_EQ(poll(p), std::vector<std::int64_t>{50});
}

TEST(LovenseEmulator, ToyListAnswersCarryTheToyMapAsAString) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // The payload function and the three GET paths give the same bytes.
    EXPECT_EQ(proxy::lovense_toys_payload().dump(), kToys);
    for (std::string path : {"/", "/GetToys", "/GetToysName"}) {
        auto r = http_request(p.emulator, "GET", path);
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, kToys) << path;
    }
    EXPECT_TRUE(log_contains("[lovense] GET /, returning toy list (server identity)"));
    EXPECT_EQ(log_count("[lovense] GET /GetToys, returning toy list"), 2u);
    // A POSTed GetToys command returns the same list.
    auto r = post(p, "/command", R"({"command":"GetToys"})");
    EXPECT_EQ(r.body, kToys);
    EXPECT_TRUE(log_contains("[lovense] command=GetToys, returning toy list"));
}

TEST(LovenseEmulator, PostDispatchesOnTheCommandWhateverThePath) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // The path is ignored, and the body is read as JSON even when sent as text/plain. A body that
    // is not a JSON object, has bytes after its end or nests 100,000 deep is treated as having no
    // command. It gets OK without running anything, not even a valid Function ahead of the
    // nesting. Command names are case-sensitive, and a non-string action logs as empty.
    struct Case {
        std::string path, body, line;
        std::vector<std::int64_t> sent;
    } cases[] = {
        {"/command",
         R"({"command":"Function","action":"Vibrate:30","toy":"x","timeSec":0})",
         "[lovense] command=Function action=\"Vibrate:30\"",
         {100}},
        {"/",
         R"({"command":"Function","action":"Vibrate:-5"})",
         "[lovense] command=Function action=\"Vibrate:-5\"",
         {0}},
        {"/Function",
         R"({"command":"Function","action":"Stop,Vibrate:4"})",
         "[lovense] command=Function action=\"Stop,Vibrate:4\"",
         {20}},
        {"/command",
         R"({"command":"Function","action":"Vibrate:4,Stop"})",
         "[lovense] command=Function action=\"Vibrate:4,Stop\"",
         {0}},
        {"/command", R"({"command":"Function","action":"Stop:5"})", "[lovense] command=Function action=\"Stop:5\"", {}},
        {"/command", R"({"command":"Function","action":7})", "[lovense] command=Function action=\"\"", {}},
        {"/GetToys", "", "[lovense] command=\"\" (no handler, returning OK)", {}},
        {"/command", "not json", "[lovense] command=\"\" (no handler, returning OK)", {}},
        {"/command", "[1,2]", "[lovense] command=\"\" (no handler, returning OK)", {}},
        {"/command",
         std::string(R"({"command":"GetToys"})") + '\0' + "x",
         "[lovense] command=\"\" (no handler, returning OK)",
         {}},
        {"/command",
         R"({"command":"Function","action":"Vibrate:10","x":)" + std::string(100000, '[') + std::string(100000, ']') +
             "}",
         "[lovense] command=\"\" (no handler, returning OK)",
         {}},
        {"/command", R"({"command":5})", "[lovense] command=\"\" (no handler, returning OK)", {}},
        {"/command", R"({"command":"getToys"})", "[lovense] command=\"getToys\" (no handler, returning OK)", {}},
        {"/command", R"({"command":"PatternV2","type":"Bogus"})", "[lovense] PatternV2 unknown type=\"Bogus\"", {}},
        {"/command", R"({"command":"PatternV2"})", "[lovense] PatternV2 unknown type=\"\"", {}},
    };
    for (const auto& c : cases) {
        auto r = http_request(p.emulator, "POST", c.path, {{"content-type", "text/plain"}}, c.body);
        EXPECT_EQ(r.status, 200u) << c.body;
        EXPECT_EQ(r.body, kOk) << c.body;
        EXPECT_TRUE(log_contains(c.line)) << c.line;
        EXPECT_EQ(poll(p), c.sent) << c.body;
    }
}

TEST(LovenseEmulator, SyncTimeAnswersTheWallClockInMilliseconds) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The answer's time must fall between two clock reads taken around the request, in
    // milliseconds since the Unix epoch.
    auto r = post(p, "/command", R"({"command":"PatternV2","type":"SyncTime"})");
    auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_EQ(r.status, 200u);
    auto body = json::parse(r.body);
    EXPECT_EQ(body.at("code"), 200);
    EXPECT_EQ(body.at("type"), "OK");
    auto ms = body.at("data").at("time").get<std::int64_t>();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_FALSE(log_contains("PatternV2 unknown"));
}

TEST(LovenseEmulator, BodiesThatAreNotUtf8AreRefusedBeforeTheHandler) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // 0xFF never occurs in UTF-8, so the body is invalid even though its JSON structure is well
    // formed.
    auto r = post(p, "/command", "{\"command\":\"Function\",\"action\":\"Vibrate:10\xFF\"}");
    EXPECT_EQ(r.status, 400u);
    // The 400 comes before dispatch, so no command line is logged.
    EXPECT_FALSE(log_contains("[lovense] command="));
    // The emulator keeps answering.
    EXPECT_EQ(http_request(p.emulator, "GET", "/Stop").status, 200u);
}

TEST(LovenseEmulator, UnmatchedRequestsLogMethodUriAndASnippetOfTheBody) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto r = http_request(p.emulator, "PUT", "/foo?x=1", {}, "hi");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "not handled by Sorvalinth Helper Lovense emulator");
    EXPECT_TRUE(log_contains("[lovense] UNMATCHED PUT /foo?x=1 body=\"hi\""));

    // Routes match case-sensitively: /vibrate is not /Vibrate and falls through to the fallback.
    http_request(p.emulator, "GET", "/vibrate?v=10");
    EXPECT_TRUE(log_contains("[lovense] UNMATCHED GET /vibrate?v=10 body="));

    http_request(p.emulator, "POST", "/x", {}, std::string(300, 'a'));
    // 300 bytes: the snippet keeps 256 and marks the 44 left out as "[+44B]" after an ellipsis.
    EXPECT_TRUE(log_contains("[lovense] UNMATCHED POST /x body=\"" + std::string(256, 'a') + "\u2026[+44B]\""));

    // A listed path with another method is the router's 405, not the fallback.
    EXPECT_EQ(http_request(p.emulator, "POST", "/Vibrate", {}, "").status, 405u);
    EXPECT_FALSE(log_contains("UNMATCHED POST /Vibrate"));
}

TEST(LovenseEmulator, AnAbsoluteFormTargetReachesItsRouteOnEitherListener) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // Drains anything already queued, so the later poll sees only the v=12 command.
    poll(p);
    // Routes, guards and the log see the path and the query, not the whole URL.
    const std::string emulator = "http://127.0.0.1:" + std::to_string(p.emulator);
    auto r = http_request(p.emulator, "GET", emulator + "/Vibrate?v=12");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kOk);
    EXPECT_TRUE(log_contains("[lovense] GET /Vibrate v=12 (raw=0-20)"));
    EXPECT_TRUE(log_contains("[req] GET /Vibrate?v=12 from 127.0.0.1:"));
    // v=12 times five gives 60.
    EXPECT_EQ(poll(p), std::vector<std::int64_t>{60});
    http_request(p.emulator, "PUT", emulator + "/foo?x=1", {}, "hi");
    EXPECT_TRUE(log_contains("[lovense] UNMATCHED PUT /foo?x=1 body=\"hi\""));

    const std::string bridge = "http://localhost:" + std::to_string(p.bridge);
    r = http_request(p.bridge, "GET", bridge + "/nothing-here?token=" + p.token);
    EXPECT_EQ(r.status, 404u);  // past the token check, which read the query
    // The token in the query passed the check, and the request log replaces its value with
    // REDACTED.
    EXPECT_TRUE(log_contains("[req] GET /nothing-here?token=REDACTED from 127.0.0.1:"));
    // An absolute-form target reaches the poll route too. It comes back empty because the poll
    // above drained the queue.
    EXPECT_EQ(http_request(p.bridge, "GET", bridge + "/lovense-poll", p.auth()).body, R"({"commands":[]})");
}

TEST(LovenseQueue, TwelveForwardsWithoutASessionLeaveTheLastElevenForThePoll) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // With no live session, each forward goes to the pending queue, which keeps at most 11. The
    // twelfth pushes out the first, so the poll returns 2 to 12, and the depth logged for the
    // twelfth is 11.
    for (int i = 1; i <= 12; ++i) page::forward(i);
    EXPECT_TRUE(log_contains("[lovense] no WS, queued for /lovense-poll, intensity=12, queue depth=11"));
    EXPECT_TRUE(log_contains("[lovense] no WS, queued for /lovense-poll, intensity=1, queue depth=1"));
    std::vector<std::int64_t> expected{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(poll(p), expected);
    EXPECT_TRUE(log_contains("[lovense] /lovense-poll drained 11 command(s)"));
    // With someone polling, the drop is reported at the poll together with the drain count.
    EXPECT_TRUE(log_contains("[lovense] /lovense-poll queue full, dropped the oldest 1 command(s)"));
    auto r = http_request(p.bridge, "GET", "/lovense-poll", p.auth());
    EXPECT_EQ(r.body, R"({"commands":[]})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Draining an empty queue writes no second drain line.
    EXPECT_EQ(log_count("/lovense-poll drained"), 1u);
}

// With nobody polling, the drops of a burst are told once, a second after its first drop.
TEST(LovenseQueue, TheDropsOfABurstAreCountedInOneLine) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // 40 forwards into a queue of 11 leave 29 dropped, all counted in the one delayed line.
    for (int i = 1; i <= 40; ++i) page::forward(i);
    EXPECT_FALSE(log_contains("queue full"));
    ASSERT_TRUE(eventually(
        [] { return log_contains("[lovense] /lovense-poll queue full, dropped the oldest 29 command(s)"); }));
    // The queue is still full from the burst, so each of these three forwards drops one. The poll
    // reports those 3 in a line of its own.
    for (int i = 1; i <= 3; ++i) page::forward(i);  // a second burst, told at the poll
    EXPECT_EQ(poll(p).size(), 11u);
    EXPECT_TRUE(log_contains("[lovense] /lovense-poll queue full, dropped the oldest 3 command(s)"));
    // Waiting past the one-second delay shows the second burst's drops are not reported again,
    // leaving exactly two lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(log_count("queue full"), 2u);
}

TEST(LovenseQueue, ForwardClampsThroughTheGovernor) {
    // forward works on the process-wide pending queue without a running proxy: 150 clamps to 100
    // and -4 to 0.
    page::forward(150);
    page::forward(-4);
    // Holds the queue's own mutex while its commands are read.
    std::lock_guard lock(page::PENDING_LOVENSE().mutex);
    auto& q = page::PENDING_LOVENSE().commands;
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].dump(), R"({"action":"vibrate","intensity":100,"lovense":true})");
    EXPECT_EQ(q[1].dump(), R"({"action":"vibrate","intensity":0,"lovense":true})");
}

TEST(LovenseQueue, ALiveSessionGetsTheCommandAndAGoneOneLeavesItQueued) {
    net::start_runtime();
    // Registering a SendQueue as the active sender makes forward treat a session as live.
    auto queue = std::make_shared<net::SendQueue>(net::new_strand(), 8192, net::Overflow::coalesce);
    {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        page::ACTIVE_WS().sender = page::PageSender(queue);
    }
    page::forward(50);
    EXPECT_TRUE(log_contains("[lovense] forwarded to active WS, intensity=50"));
    auto waiting = queue->stop_coalescing();  // the session stops delivering
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].text, R"({"action":"vibrate","intensity":50,"lovense":true})");

    // Once the queue no longer takes messages, forward falls back to the pending queue. The sender
    // stays registered, as the check below shows.
    page::forward(30);
    EXPECT_TRUE(log_contains("[lovense] no WS, queued for /lovense-poll, intensity=30, queue depth=1"));
    std::lock_guard lock(page::ACTIVE_WS().mutex);
    EXPECT_TRUE(page::ACTIVE_WS().sender.has_value());  // left registered
}

TEST(RequestBodySnippet, QuotesCutsAndMarksWhatWasLeftOut) {
    // An empty body gives an empty text, not a pair of quotes. In the next case only the newline
    // is escaped; carriage return, tab and the quote pass through raw. A limit of 3 cuts through
    // the two-byte é, leaving its first byte, shown as U+FFFD, and one byte counted as left out.
    EXPECT_EQ(proxy::body_snippet("", 256), "");
    EXPECT_EQ(proxy::body_snippet("a\nb\r\t\"", 256), "\"a\\nb\r\t\"\"");
    EXPECT_EQ(proxy::body_snippet("abcdef", 4), "\"abcd\u2026[+2B]\"");
    EXPECT_EQ(proxy::body_snippet("ab\xC3\xA9", 3), "\"ab\xEF\xBF\xBD\u2026[+1B]\"");  // é cut at the limit
    EXPECT_EQ(proxy::body_snippet("\xFF", 8), "\"\xEF\xBF\xBD\"");
}

TEST(LovenseEmulator, AKeepAliveFloodOfCommandsLeavesCountsNotLines) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // Read from a log file of this test's own: the ring keeps only the last 500 lines, fewer
    // than a slow run's budget lets through, and the suite's file is shared by every process.
    const sorv_test::OwnLogHome own_log;
    logger::write_line("[test] lovense flood");  // the sink chooses its file in the new HOME
    // 2,000 commands on one connection, back to back: each is answered, but past the
    // connection's budget its lines are counted, not written.
    std::string requests;
    // 2,000 requests pipelined on one socket, with v cycling through 0 to 19. A closing Stop
    // follows, so 2,001 answers are expected.
    for (int i = 0; i < 2000; ++i)
        requests += "GET /Vibrate?v=" + std::to_string(i % 20) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    requests += "GET /Stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string answers = raw_exchange(p.emulator, requests, std::chrono::seconds(20));
    std::size_t answered = 0;
    // Counts status lines by searching again from one past each match.
    for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1))
        ++answered;
    EXPECT_EQ(answered, 2001u);
    struct Counts {
        std::size_t commands = 0;    // "[lovense] GET /Vibrate" lines written
        std::size_t suppressed = 0;  // what the connection's counting lines say was left out
    };
    const auto read = [&] {
        Counts c;
        // Matches the connection's counting line and captures how many lines it left out. The
        // counts of every such line are summed.
        const std::regex count_line(
            "\\[lovense\\] connection from 127\\.0\\.0\\.1:\\d+: (\\d+) more lines suppressed$");
        std::istringstream in(sorv_test::read_file(own_log.log_file()));
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, count_line))
                c.suppressed += std::stoul(m[1]);
            else if (line.find("[lovense] GET /Vibrate v=") != std::string::npos)
                ++c.commands;
        }
        return c;
    };
    Counts c;
    // Some four lines a command; the last count is written when the connection ends.
    EXPECT_TRUE(eventually([&] { return (c = read()).suppressed > 4000; })) << c.suppressed;
    // Fewer than 500 written Vibrate lines out of 2,000 shows the budget held.
    EXPECT_LT(c.commands, 500u);

    // A game's ordinary pace on a connection of its own keeps every line.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(http_request(p.emulator, "GET", "/Vibrate?v=25").status, 200u);
    EXPECT_EQ(log_count("[lovense] GET /Vibrate v=25 (raw=0-20)"), 30u);
}
