// The Handy emulator over real sockets: its routes, body rules, CORS layer and start/stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/clients.hpp"
#include "governor/governor.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_handy_emu/state.hpp"

using namespace fakes;
using json = nlohmann::json;
namespace handy = proxy_handy_emu;

namespace {

// Starts the runtime, spawns the awaitable on a new strand and blocks the test thread until it
// completes. An exception from the coroutine is rethrown by get(). The handler may capture p by
// reference only because get() does not return until that handler has run.
template <class T>
T run_sync(asio::awaitable<T> aw) {
    net::start_runtime();
    std::promise<T> p;
    asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return p.get_future().get();
}

// The same for awaitables with no result: only completion or an exception is passed back.
void run_sync(asio::awaitable<void> aw) {
    net::start_runtime();
    std::promise<void> p;
    asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr e) {
        if (e)
            p.set_exception(e);
        else
            p.set_value();
    });
    p.get_future().get();
}

// Starts the emulator on an ephemeral port and gives the port the system chose.
std::uint16_t start_emulator() {
    // enable gives back an optional error text, which becomes an exception so the test stops at
    // once. Port 0 lets the system pick a port, and listening_port reports the one it picked.
    auto err = run_sync(handy::enable(0));
    if (err) throw std::runtime_error(*err);
    return *handy::testing::listening_port();
}

// Copies the state field by field while holding its mutex, so a test reads one consistent view
// while server handlers may be writing it. Only the fields listed here are copied.
handy::HandyState snapshot() {
    auto& rec = handy::STATE();
    std::lock_guard lock(rec.mutex);
    handy::HandyState copy;
    copy.mode = rec.state.mode;
    copy.port = rec.state.port;
    copy.running = rec.state.running;
    copy.hamp_running = rec.state.hamp_running;
    copy.velocity = rec.state.velocity;
    copy.slide_min = rec.state.slide_min;
    copy.slide_max = rec.state.slide_max;
    return copy;
}

// Sends a PUT with the content type given. An empty content_type still sends the header, with an
// empty value.
HttpResult put(std::uint16_t port, const std::string& path, const std::string& body,
               const std::string& content_type = "application/json") {
    return http_request(port, "PUT", path, {{"content-type", content_type}}, body);
}

// Throws on a body that is not JSON, which fails the test that called it.
json body_json(const HttpResult& r) { return json::parse(r.body); }

}  // namespace

// Both GET routes answer fixed JSON bodies and carry cache-control no-store.
TEST(HandyRoutes, InfoAndConnectedAnswerExactlyWithNoStore) {
    auto port = start_emulator();
    auto info = http_request(port, "GET", "/api/v2/info");
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.body,
              R"({"ble":false,"branch":"Sorvalinth","fwFeatures":["HAMP","HSTP","SLIDE_MIN_MAX"],"fwStatus":0,)"
              R"("fwVersion":"4.0.0","hwVersion":3,"model":"Handy"})");
    EXPECT_EQ(info.header("content-type"), "application/json");
    EXPECT_EQ(info.header("cache-control"), "no-store");

    auto connected = http_request(port, "GET", "/api/v2/connected");
    EXPECT_EQ(connected.status, 200u);
    EXPECT_EQ(connected.body, R"({"connected":true})");
    EXPECT_EQ(connected.header("cache-control"), "no-store");

    // HEAD of a GET route: the headers without the body.
    auto head = http_request(port, "HEAD", "/api/v2/connected");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
}

TEST(HandyRoutes, ModeStartsEmptyAndPutStoresTheStringOrHamp) {
    auto port = start_emulator();
    EXPECT_EQ(http_request(port, "GET", "/api/v2/mode").body, R"({"mode":"","result":0})");

    struct Case {
        std::string body;
        std::string content_type;
        std::string stored;
    };
    // A string under "mode" is stored as it is, an empty string included. Any other body stores
    // "HAMP": a non-string mode, a missing key, a non-object, trailing text after the JSON, or
    // nesting too deep. For example, {"mode":0} stores "HAMP".
    const std::vector<Case> cases = {
        {R"({"mode":"HSSP"})", "application/json", "HSSP"},
        {R"({"mode":""})", "application/json", ""},
        {R"({"mode":"line\nbreak ü"})", "application/json", "line\nbreak ü"},
        {R"({"mode":0})", "application/json", "HAMP"},
        {R"({"mode":null})", "application/json", "HAMP"},
        {"{}", "application/json", "HAMP"},
        {"not json", "application/json", "HAMP"},
        {"", "", "HAMP"},
        {R"(["HSSP"])", "application/json", "HAMP"},
        {R"({"mode":"HDSP"} trailing)", "application/json", "HAMP"},
        {std::string(R"({"mode":"HDSP"})") + '\0' + "trailing", "application/json", "HAMP"},
        // Nesting up to the JSON reader's limit is read; one level more is not JSON.
        {R"({"mode":"DEEP","x":)" + std::string(127, '[') + std::string(127, ']') + "}", "application/json", "DEEP"},
        {R"({"mode":"DEEPER","x":)" + std::string(128, '[') + std::string(128, ']') + "}", "application/json", "HAMP"},
        {std::string(100000, '[') + std::string(100000, ']'), "application/json", "HAMP"},
        {R"({"mode":"X","x":)" + std::string(200 * 1024, '['), "application/json", "HAMP"},
        // The body is read as text whatever its content type says.
        {R"({"mode":"HSTP"})", "text/plain", "HSTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Every PUT here answers 200 with result 0 whatever the body, so only the following GET
        // shows what was taken.
        auto r = put(port, "/api/v2/mode", c.body, c.content_type);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"result":0})");
        EXPECT_EQ(r.header("cache-control"), "no-store");
        EXPECT_EQ(body_json(http_request(port, "GET", "/api/v2/mode")), (json{{"mode", c.stored}, {"result", 0}}));
        // Each stored mode leaves a line, the HAMP fallback included.
        EXPECT_TRUE(log_contains("[handy-emu] mode -> " + c.stored));
    }
    // A long mode is stored whole and cut in its log line.
    const std::string long_mode(5000, 'm');
    put(port, "/api/v2/mode", R"({"mode":")" + long_mode + "\"}", "application/json");
    EXPECT_EQ(body_json(http_request(port, "GET", "/api/v2/mode")), (json{{"mode", long_mode}, {"result", 0}}));
    // A 5000-character mode is logged as 512 characters, then the ellipsis, then the count of
    // bytes left out: 5000 − 512 = 4488.
    EXPECT_TRUE(log_contains("[handy-emu] mode -> " + std::string(512, 'm') + "\xE2\x80\xA6[+4488B]"));
    // No log line holds more than the 512 shown characters.
    EXPECT_EQ(log_count(std::string(513, 'm')), 0u);
}

TEST(HandyRoutes, VelocityBodyRulesTable) {
    auto port = start_emulator();
    struct Case {
        std::string body;
        int velocity;
    };
    // Numbers are cut toward zero and clamped to 0..100: 55.7 gives 55, 99.999 gives 99, 250 gives
    // 100 and -5 gives 0. Anything that is not a JSON number gives 0, including the string "50",
    // true, null and an array. Huge values clamp the same way: 2^64−1 and 1e300 give 100.
    const std::vector<Case> cases = {
        {R"({"velocity":55.7})", 55},
        {R"({"velocity":250})", 100},
        {R"({"velocity":-5})", 0},
        {R"({"velocity":"50"})", 0},
        {R"({"velocity":42})", 42},
        {R"({"velocity":99.999})", 99},
        {R"({"velocity":true})", 0},
        {R"({"velocity":null})", 0},
        {R"({"velocity":[30]})", 0},
        {R"({"speed":30})", 0},
        {R"({"velocity":18446744073709551615})", 100},
        {R"({"velocity":1e300})", 100},
        {R"({"velocity":-1e300})", 0},
        {R"({"velocity":-9223372036854775808})", 0},
        {R"([70])", 0},
        {"70", 0},
        {"velocity=70", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Something else first, so each case shows its own effect.
        ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":17})").status, 200u);
        auto r = put(port, "/api/v2/hamp/velocity", c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"result":0})");
        EXPECT_EQ(body_json(http_request(port, "GET", "/api/v2/hamp/velocity")),
                  (json{{"result", 0}, {"velocity", c.velocity}}));
        EXPECT_TRUE(snapshot().hamp_running);  // set by every velocity command, 0 included
    }
    // The only lines carrying the prefix are the listening lines, so velocity PUTs write none.
    EXPECT_EQ(log_count("[handy-emu]"), log_count("[handy-emu] server listening on "));  // no velocity lines
}

TEST(HandyRoutes, SlideLimitsTable) {
    auto port = start_emulator();
    EXPECT_EQ(http_request(port, "GET", "/api/v2/slide/min").body, R"({"min":0,"result":0})");
    EXPECT_EQ(http_request(port, "GET", "/api/v2/slide/max").body, R"({"max":100,"result":0})");

    struct Case {
        std::string path;
        std::string body;
        int stored;
    };
    // A non-number or missing value gives the key's default: max falls back to 100 and min to 0.
    // Numbers are cut and clamped as velocity is, so 33.99 gives 33.
    const std::vector<Case> cases = {
        {"/api/v2/slide/max", R"({"max":40})", 40},
        {"/api/v2/slide/max", "", 100},  // default of "max"
        {"/api/v2/slide/max", R"({"max":150})", 100},
        {"/api/v2/slide/max", R"({"max":-1})", 0},
        {"/api/v2/slide/max", R"({"max":"30"})", 100},
        {"/api/v2/slide/max", R"({"max":33.99})", 33},
        {"/api/v2/slide/min", R"({"min":12.9})", 12},
        {"/api/v2/slide/min", R"({"min":101})", 100},
        {"/api/v2/slide/min", R"({"min":-7})", 0},
        {"/api/v2/slide/min", R"({"min":false})", 0},
        {"/api/v2/slide/min", "garbage", 0},
        // A lower limit above the upper one is stored all the same.
        {"/api/v2/slide/min", R"({"min":80})", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto r = put(port, c.path, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"result":0})");
        // The last path segment, "min" or "max", is also the field name of the GET answer.
        const std::string key = c.path.substr(c.path.rfind('/') + 1);
        EXPECT_EQ(body_json(http_request(port, "GET", c.path)), (json{{key, c.stored}, {"result", 0}}));
    }
    auto s = snapshot();
    EXPECT_EQ(s.slide_min, 80);
    // 33 comes from the last max case, 33.99. min is 80 from the final case, even though it is
    // above max.
    EXPECT_EQ(s.slide_max, 33);
    EXPECT_FALSE(s.hamp_running);             // limits alone start nothing
    EXPECT_EQ(log_count("[handy-emu]"), 1u);  // only the listening line
}

TEST(HandyRoutes, HstpSyncAnswersTheUnixTimeInMilliseconds) {
    auto port = start_emulator();
    // The body plays no part here: valid JSON, empty and non-JSON all get the same kind of answer.
    for (std::string body : {R"({"rtd":25})", "", "no json"}) {
        SCOPED_TRACE(body);
        // Wall-clock milliseconds since the epoch. The answered time must fall between the
        // readings taken before and after the request.
        auto ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        const auto before = ms();
        auto r = put(port, "/api/v2/hstp/sync", body);
        const auto after = ms();
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("cache-control"), "no-store");
        auto j = body_json(r);
        ASSERT_TRUE(j["time"].is_number_integer());
        EXPECT_GE(j["time"].get<std::int64_t>(), before);
        EXPECT_LE(j["time"].get<std::int64_t>(), after);
        EXPECT_EQ(j["offset"], 0);
        EXPECT_EQ(j["result"], 0);
        // Exactly time, offset and result, with nothing else.
        EXPECT_EQ(j.size(), 3u);
    }
}

// An unknown path answers 404 with the JSON fallback and no cache-control, whatever the method. A
// known path with a method it lacks gets an empty 405 instead. A trailing slash makes a different
// path, so "/api/v2/info/" is unknown.
TEST(HandyRoutes, UnknownPathsGetTheFallbackAndWrongMethodsTheFrameworkAnswer) {
    auto port = start_emulator();
    const std::string fallback =
        R"({"info":{"code":404,"message":"endpoint not implemented in Sorvalinth emulator"},"result":1})";
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v2/other"},
                                                                                  {"POST", "/api/v2/info/x"},
                                                                                  {"GET", "/"},
                                                                                  {"PUT", "/api/v2/hamp"},
                                                                                  {"GET", "/api/v2/info/"},
                                                                                  {"DELETE", "/api/v3/info"}}) {
        SCOPED_TRACE(method + " " + target);
        auto r = http_request(port, method, target);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, fallback);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_FALSE(r.has("cache-control"));
    }
    // The query is not part of the path.
    EXPECT_EQ(http_request(port, "GET", "/api/v2/connected?x=1").status, 200u);

    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v2/hamp/start"},
                                                                                  {"POST", "/api/v2/info"},
                                                                                  {"DELETE", "/api/v2/mode"},
                                                                                  {"GET", "/api/v2/hstp/sync"},
                                                                                  {"POST", "/api/v2/hamp/velocity"}}) {
        SCOPED_TRACE(method + " " + target);
        auto r = http_request(port, method, target);
        EXPECT_EQ(r.status, 405u);
        EXPECT_EQ(r.body, "");
    }
    // The 405 on GET /api/v2/hamp/start ran no handler, so nothing was started.
    EXPECT_FALSE(snapshot().hamp_running);
}

// The CORS layer answers preflight with 200 and an empty body, even for a path that has no route.
TEST(HandyRoutes, CorsAllowsAnyOriginAndAnswersPreflightItself) {
    auto port = start_emulator();
    for (std::string target : {"/api/v2/hamp/velocity", "/api/v2/unknown"}) {
        SCOPED_TRACE(target);
        auto pre = http_request(port, "OPTIONS", target,
                                {{"origin", "https://some-game.example"},
                                 {"access-control-request-method", "PUT"},
                                 {"access-control-request-headers", "content-type,x-custom"}});
        EXPECT_EQ(pre.status, 200u);
        EXPECT_EQ(pre.body, "");
        EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
        EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,PUT,POST,OPTIONS");
        EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
    }
    auto get = http_request(port, "GET", "/api/v2/connected", {{"origin", "http://localhost:3000"}});
    EXPECT_EQ(get.header("access-control-allow-origin"), "*");
    // The 404 fallback also carries the allow-origin header.
    auto miss = http_request(port, "GET", "/nothing", {{"origin", "null"}});
    EXPECT_EQ(miss.status, 404u);
    EXPECT_EQ(miss.header("access-control-allow-origin"), "*");
    // No request log on this server, and no token asked for.
    EXPECT_FALSE(log_contains("[req]"));
}

// Refused bodies never reach the handlers. Invalid UTF-8 gets 400 and a 3 MiB body gets 413. The
// mode from the first PUT stays, with its single log line, and the server keeps listening.
TEST(HandyRoutes, BodiesThatAreNotUtf8OrTooLargeAreRefusedBeforeTheHandler) {
    auto port = start_emulator();
    ASSERT_EQ(put(port, "/api/v2/mode", R"({"mode":"HSSP"})").status, 200u);

    auto bad = put(port, "/api/v2/mode", "{\"mode\":\"\xff\xfe\"}");
    EXPECT_EQ(bad.status, 400u);
    auto bad_velocity = put(port, "/api/v2/hamp/velocity", "\xc3(");
    EXPECT_EQ(bad_velocity.status, 400u);

    std::string huge = R"({"mode":")" + std::string(3 * 1024 * 1024, 'a') + R"("})";
    EXPECT_EQ(put(port, "/api/v2/mode", huge).status, 413u);

    auto s = snapshot();
    EXPECT_EQ(s.mode, "HSSP");
    EXPECT_FALSE(s.hamp_running);
    EXPECT_EQ(log_count("[handy-emu] mode -> "), 1u);
    EXPECT_TRUE(port_open(port));
}

TEST(HandyRoutes, HampStartAndStopSetAndClearTheMotionFlag) {
    auto port = start_emulator();
    auto start = put(port, "/api/v2/hamp/start", "");
    EXPECT_EQ(start.body, R"({"result":0})");
    EXPECT_TRUE(snapshot().hamp_running);
    EXPECT_EQ(log_count("[handy-emu] HAMP start"), 1u);

    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":30})").status, 200u);
    // Stop runs twice, and each time clears the flag and zeroes velocity. Each call writes its own
    // line, so two are counted.
    for (int i = 0; i < 2; ++i) {
        auto stop = put(port, "/api/v2/hamp/stop", "ignored body");
        EXPECT_EQ(stop.status, 200u);
        EXPECT_EQ(stop.body, R"({"result":0})");
        auto s = snapshot();
        EXPECT_FALSE(s.hamp_running);
        EXPECT_EQ(s.velocity, 0);
    }
    EXPECT_EQ(log_count("[handy-emu] HAMP stop"), 2u);
    // The velocity of 30 set before the stops now reads back as 0.
    EXPECT_EQ(http_request(port, "GET", "/api/v2/hamp/velocity").body, R"({"result":0,"velocity":0})");
}

// The governor's clock is replaced by one that returns now under mu, because server threads read
// it while the test advances it. A velocity above 0 trips the deadman at 300 seconds: 299 is not
// enough and 300 is. Velocity 0 disarms it, so 1000 seconds more trip nothing. 900, clamped to
// 100, arms it as well.
TEST(HandyGovernor, VelocityAboveZeroArmsTheDeadmanAndZeroDisarmsIt) {
    auto now = std::chrono::steady_clock::now();
    std::mutex mu;
    governor::testing::set_clock([&] {
        std::lock_guard l(mu);
        return now;
    });
    auto advance = [&](std::chrono::seconds s) {
        std::lock_guard l(mu);
        now += s;
    };
    auto port = start_emulator();

    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":60})").status, 200u);
    advance(std::chrono::seconds(299));
    EXPECT_FALSE(governor::deadman_tripped());
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(governor::deadman_tripped());

    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":60})").status, 200u);
    advance(std::chrono::seconds(200));
    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":0})").status, 200u);
    advance(std::chrono::seconds(1000));
    EXPECT_FALSE(governor::deadman_tripped());

    // A clamped value arms it too.
    ASSERT_EQ(put(port, "/api/v2/hamp/velocity", R"({"velocity":900})").status, 200u);
    advance(std::chrono::seconds(300));
    EXPECT_TRUE(governor::deadman_tripped());
    // The clock is reset with an empty function before now and mu leave scope, since the installed
    // lambda refers to them by reference.
    governor::testing::set_clock({});
}

// ---- start and stop ----------------------------------------------------------------------

TEST(HandyLifecycle, EnableDisableAndTheirLines) {
    EXPECT_FALSE(handy::testing::listening_port());
    // Nothing running: a disable logs nothing.
    run_sync(handy::disable());
    EXPECT_FALSE(log_contains("[handy-emu]"));

    auto port = start_emulator();
    // The line shows the requested port 0, not the port the system chose.
    EXPECT_TRUE(log_contains("[handy-emu] server listening on 127.0.0.1:0"));
    EXPECT_TRUE(port_open(port));
    EXPECT_TRUE(snapshot().running);

    // The same port again changes nothing: no line, no restart.
    EXPECT_FALSE(run_sync(handy::enable(0)));
    EXPECT_EQ(log_count("[handy-emu] server listening on "), 1u);
    EXPECT_EQ(handy::testing::listening_port(), port);

    run_sync(handy::disable());
    EXPECT_EQ(log_count("[handy-emu] server stopped"), 1u);
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(snapshot().running);
    EXPECT_FALSE(handy::testing::listening_port());

    // A second disable finds nothing running and writes no further stopped line.
    run_sync(handy::disable());
    EXPECT_EQ(log_count("[handy-emu] server stopped"), 1u);
}

TEST(HandyLifecycle, EnableOnAFixedPortThenAnotherStopsTheFirst) {
    // Free ports the system hands out, then released for the emulator to take.
    auto first = free_port();
    ASSERT_FALSE(run_sync(handy::enable(first)));
    EXPECT_TRUE(log_contains("[handy-emu] server listening on 127.0.0.1:" + std::to_string(first)));
    EXPECT_EQ(http_request(first, "GET", "/api/v2/connected").status, 200u);
    EXPECT_EQ(snapshot().port, first);

    auto second = free_port();
    // Enabling a different port stops the running server first, with one stopped line, and closes
    // the first port.
    ASSERT_FALSE(run_sync(handy::enable(second)));
    EXPECT_EQ(log_count("[handy-emu] server stopped"), 1u);
    EXPECT_FALSE(port_open(first));
    EXPECT_EQ(http_request(second, "GET", "/api/v2/connected").status, 200u);
    EXPECT_EQ(snapshot().port, second);

    // Stopped and started again on the same port at once: the port is free by then.
    run_sync(handy::disable());
    ASSERT_FALSE(run_sync(handy::enable(second)));
    EXPECT_EQ(http_request(second, "GET", "/api/v2/connected").status, 200u);
}

TEST(HandyLifecycle, TakenPortFailsWithPortInUseAndLeavesTheServerStopped) {
    auto port = start_emulator();
    // taken keeps its listener open until the end of the test, so the enable on its port must fail
    // to bind.
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto taken_port = taken.local_endpoint().port();

    auto err = run_sync(handy::enable(taken_port));
    ASSERT_TRUE(err);
    // The error text is prefixed with "port_in_use:" and ends with the operating system's message
    // and code.
    EXPECT_EQ(*err, "port_in_use: Address already in use (os error 98)");
    EXPECT_TRUE(log_contains("[handy-emu] bind :" + std::to_string(taken_port) +
                             " failed: Address already in use (os error 98)"));
    // The running server was stopped first and stays stopped.
    EXPECT_TRUE(log_contains("[handy-emu] server stopped"));
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(snapshot().running);
    EXPECT_FALSE(handy::testing::listening_port());
}

TEST(HandyLifecycle, LanModeListensOnAllInterfaces) {
    config::set_lan_mode(true);
    auto port = start_emulator();
    EXPECT_TRUE(log_contains("[handy-emu] server listening on 0.0.0.0:0"));
    EXPECT_EQ(http_request(port, "GET", "/api/v2/connected").status, 200u);

    // The mode is read at every enable.
    config::set_lan_mode(false);
    run_sync(handy::disable());
    start_emulator();
    EXPECT_TRUE(log_contains("[handy-emu] server listening on 127.0.0.1:0"));
}

TEST(HandyLifecycle, ModeAndSlideLimitsSurviveADisableAndANewEnable) {
    auto port = start_emulator();
    put(port, "/api/v2/mode", R"({"mode":"HSSP"})");
    put(port, "/api/v2/slide/min", R"({"min":20})");
    put(port, "/api/v2/slide/max", R"({"max":70})");
    put(port, "/api/v2/hamp/velocity", R"({"velocity":50})");
    run_sync(handy::disable());
    // The disable cleared the motion, so hamp_running is false and velocity is 0.
    auto s = snapshot();
    EXPECT_FALSE(s.hamp_running);
    EXPECT_EQ(s.velocity, 0);

    port = start_emulator();
    // Mode and both slide limits carry over to the new server. Velocity reads 0, as the disable
    // left it.
    EXPECT_EQ(http_request(port, "GET", "/api/v2/mode").body, R"({"mode":"HSSP","result":0})");
    EXPECT_EQ(http_request(port, "GET", "/api/v2/slide/min").body, R"({"min":20,"result":0})");
    EXPECT_EQ(http_request(port, "GET", "/api/v2/slide/max").body, R"({"max":70,"result":0})");
    EXPECT_EQ(http_request(port, "GET", "/api/v2/hamp/velocity").body, R"({"result":0,"velocity":0})");
}

namespace {
// One keep-alive HTTP/1.1 connection, for requests on a connection accepted earlier.
class KeepAlive {
public:
    // Uses its own io_context with blocking calls and connects once to loopback on the given port.
    explicit KeepAlive(std::uint16_t port) : stream_(ctx_) {
        stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    // Writes one HTTP/1.1 request with keep-alive, reads one response into out and returns its
    // status. prepare_payload sets Content-Length from the body. The 10-second expiry makes a
    // silent server fail the call instead of hanging the test.
    unsigned request(boost::beast::http::verb verb, const std::string& target, const std::string& body,
                     std::string& out) {
        namespace http = boost::beast::http;
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.keep_alive(true);
        req.body() = body;
        req.prepare_payload();
        stream_.expires_after(std::chrono::seconds(10));
        http::write(stream_, req);
        http::response<http::string_body> res;
        http::read(stream_, buffer_, res);
        out = res.body();
        return res.result_int();
    }

private:
    asio::io_context ctx_;
    boost::beast::tcp_stream stream_;
    // The buffer is a member, so bytes read past one response stay available for the next read on
    // the same connection.
    boost::beast::flat_buffer buffer_;
};
}  // namespace

// A connection accepted before the disable outlives the listener. Its requests still run the
// handlers and change the shared state.
TEST(HandyLifecycle, ConnectionsAcceptedBeforeADisableKeepBeingAnswered) {
    auto port = start_emulator();
    KeepAlive conn(port);
    std::string body;
    ASSERT_EQ(conn.request(boost::beast::http::verb::get, "/api/v2/connected", "", body), 200u);

    run_sync(handy::disable());
    EXPECT_FALSE(port_open(port));

    // The old connection still reaches the handlers, with their effects on the state.
    EXPECT_EQ(conn.request(boost::beast::http::verb::put, "/api/v2/hamp/velocity", R"({"velocity":25})", body), 200u);
    EXPECT_EQ(body, R"({"result":0})");
    EXPECT_EQ(snapshot().velocity, 25);
    EXPECT_TRUE(snapshot().hamp_running);
    EXPECT_EQ(conn.request(boost::beast::http::verb::get, "/api/v2/info", "", body), 200u);
}

// Two enables on different ports run at the same time. Afterwards at most one server listens, and
// one disable stops it.
TEST(HandyLifecycle, EnablesSideBySideLeaveOneServerThatADisableStops) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Two different free ports: both are held while they are picked, so the system cannot
        // hand out the same one twice.
        std::uint16_t a = 0, b = 0;
        {
            auto la = std::get<0>(net::bind_tcp("127.0.0.1", 0));
            auto lb = std::get<0>(net::bind_tcp("127.0.0.1", 0));
            a = la.local_endpoint().port();
            b = lb.local_endpoint().port();
        }
        // Both enables are spawned before either result is awaited, so they can overlap on
        // separate strands.
        net::start_runtime();
        std::promise<std::optional<std::string>> pa, pb;
        asio::co_spawn(net::new_strand(), handy::enable(a),
                       [&](std::exception_ptr, std::optional<std::string> r) { pa.set_value(std::move(r)); });
        asio::co_spawn(net::new_strand(), handy::enable(b),
                       [&](std::exception_ptr, std::optional<std::string> r) { pb.set_value(std::move(r)); });
        const auto ra = pa.get_future().get(), rb = pb.get_future().get();
        // One server is left, on a port whose enable succeeded (none when both binds lost their
        // ports to other processes).
        const auto serving = handy::testing::listening_port();
        // Whichever server is left must be on the port whose enable returned no error.
        if (serving) {
            EXPECT_TRUE((*serving == a && !ra) || (*serving == b && !rb));
            // The other one, when its enable bound it, was closed by the later start.
            const auto other = *serving == a ? b : a;
            const bool other_bound = *serving == a ? !rb : !ra;
            if (other_bound) {
                EXPECT_FALSE(port_open(other));
            }
        }
        run_sync(handy::disable());
        EXPECT_FALSE(handy::testing::listening_port());
        if (serving) {
            EXPECT_FALSE(port_open(*serving));
        }
    }
}

// force_stop clears hamp_running and zeroes velocity but leaves the server running. It writes no
// line, so only the listening line carries the prefix.
TEST(HandyStop, ForceStopClearsTheMotionOnlyWhenItRuns) {
    auto port = start_emulator();
    run_sync(handy::force_stop());
    EXPECT_FALSE(snapshot().hamp_running);

    put(port, "/api/v2/hamp/velocity", R"({"velocity":45})");
    run_sync(handy::force_stop());
    auto s = snapshot();
    EXPECT_FALSE(s.hamp_running);
    EXPECT_EQ(s.velocity, 0);
    EXPECT_TRUE(s.running);                   // the server keeps running
    EXPECT_EQ(log_count("[handy-emu]"), 1u);  // force_stop writes no line
}
