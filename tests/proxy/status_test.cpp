// Health, local address, log and settings endpoints of the bridge, through real sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/proxy_fixture.hpp"
#include "log/logger.hpp"
#include "platform/local_address.hpp"
#include "proxy/status.hpp"

using namespace fakes;
using nlohmann::json;

namespace {
// This header list carries the JSON type but no token; it is used to show that a correct content
// type does not replace the token.
const HeaderList JSON_TYPE = {{"content-type", "application/json"}};

HeaderList with_json(const RunningProxy& p) {
    // Starts from the token headers and appends the JSON content type, so POSTs pass both the auth
    // and the media-type checks.
    HeaderList h = p.auth();
    h.emplace_back("content-type", "application/json");
    return h;
}

// Log lines whose message (after the time stamp) is exactly this text.
std::size_t exact_messages(const std::string& message) {
    std::size_t n = 0;
    for (auto& l : logger::recent(500))
        if (l.substr(l.find("] ") + 2) == message) ++n;
    return n;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, since the stream buffer then yields no
    // characters.
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(Healthz, DeclaredOrderWithoutToken) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto res = http_request(p.bridge, "GET", "/healthz");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // The body is compared as a whole string, so its key order (service, version, lan_mode,
    // debug_logging) is part of the contract. No token is sent, yet the answer is 200.
    EXPECT_EQ(res.body, R"({"service":"sorvalinth-helper","version":"0.2.20","lan_mode":false,"debug_logging":false})");

    // Changing the config after start shows that /healthz reads the live settings on each request.
    config::set_lan_mode(true);
    config::set_debug_logging(1);
    res = http_request(p.bridge, "GET", "/healthz");
    EXPECT_EQ(res.body, R"({"service":"sorvalinth-helper","version":"0.2.20","lan_mode":true,"debug_logging":true})");

    // HEAD keeps the status and the content type but sends no body.
    auto head = http_request(p.bridge, "HEAD", "/healthz");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "application/json");
    EXPECT_EQ(head.body, "");
}

TEST(LocalIp, UsesTheInjectedLookupAndFallsBackToLoopback) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // The lookup is swapped after the proxy started, so /localip performs the lookup per request,
    // not once at start-up.
    platform::set_local_ipv4_lookup([] { return asio::ip::make_address_v4("127.0.0.37"); });
    auto res = http_request(p.bridge, "GET", "/localip", p.auth());
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, R"({"ip":"127.0.0.37","lovensePort":6010})");

    platform::set_local_ipv4_lookup([] { return std::optional<asio::ip::address_v4>(); });
    EXPECT_EQ(http_request(p.bridge, "GET", "/localip", p.auth()).body, R"({"ip":"127.0.0.1","lovensePort":6010})");
}

TEST(DebugLog, NewestThreeHundredLinesOldestFirst) {
    // The handler is served alone, without the proxy or a token, and the log ring starts empty, as
    // the first answer shows.
    TestServer server(proxy::debug_log);
    EXPECT_EQ(http_request(server.port(), "GET", "/debug-log").body, R"({"lines":[]})");

    for (int i = 0; i < 120; ++i) logger::write_line("line " + std::to_string(i));
    auto res = http_request(server.port(), "GET", "/debug-log");
    EXPECT_EQ(res.header("content-type"), "application/json");
    auto lines = json::parse(res.body).at("lines");
    ASSERT_EQ(lines.size(), 120u);
    EXPECT_NE(lines[0].get<std::string>().find("] line 0"), std::string::npos);
    EXPECT_NE(lines[119].get<std::string>().find("] line 119"), std::string::npos);
    EXPECT_EQ(lines[0].get<std::string>().front(), '[');  // whole lines with their time stamps

    for (int i = 120; i < 500; ++i) logger::write_line("line " + std::to_string(i));
    lines = json::parse(http_request(server.port(), "GET", "/debug-log").body).at("lines");
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_NE(lines[0].get<std::string>().find("] line 200"), std::string::npos);
    EXPECT_NE(lines[299].get<std::string>().find("] line 499"), std::string::npos);
}

TEST(LanMode, StoresTheFlagAndRefusesBadBodies) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // The config file's bytes are captured after start, so any write caused by a refused request
    // would change them.
    const auto file = dir.path() / "helper-config.json";
    const std::string before = file_text(file);
    // Each bad request lists its headers, body and the expected status.
    struct Bad {
        HeaderList headers;
        std::string body;
        unsigned status;
    } bad[] = {
        {with_json(p), R"({"enabled":"yes"})", 422},
        {with_json(p), R"({})", 422},
        {with_json(p), R"({"Enabled":true})", 422},
        {with_json(p), R"({"enabled":true,"enabled":true})", 422},
        {with_json(p), R"({"enabled":1})", 422},
        {with_json(p), R"([true])", 422},
        {with_json(p), R"({"enabled":tru)", 400},
        {with_json(p), "", 400},
        {with_json(p), std::string(R"({"enabled":true})") + '\0' + "junk", 400},
        {with_json(p), std::string(R"({"enabled":true})") + '\0', 400},
        {with_json(p), R"({"enabled":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 400},
        {p.auth(), R"({"enabled":true})", 415},
        {[&] {
             auto h = p.auth();
             h.emplace_back("content-type", "text/plain");
             return h;
         }(),
         R"({"enabled":true})", 415},
        {with_json(p), R"({"enabled":true,"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}", 413},
    };
    // Every refusal must be plain text with a non-empty reason. The classes are: 422 for valid
    // JSON of the wrong shape (a wrong value type, a missing or differently-cased key, a duplicate
    // key, or an array); 400 for unparsable input (truncated, empty, trailing bytes after a NUL,
    // or very deep nesting); 415 for a missing or non-JSON type; and 413 for a body over 2 MiB.
    for (const auto& b : bad) {
        auto res = http_request(p.bridge, "POST", "/lan-mode", b.headers, b.body);
        EXPECT_EQ(res.status, b.status) << b.body.substr(0, 40);
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(res.body.empty());
    }
    // No refused body may leave any trace: the flag, the file bytes and the log all stay
    // unchanged.
    EXPECT_FALSE(config::lan_mode());
    EXPECT_EQ(file_text(file), before);
    EXPECT_FALSE(log_contains("[config] lan_mode set to"));

    HeaderList charset = p.auth();
    charset.emplace_back("content-type", "application/json; charset=utf-8");
    // A charset parameter on the type is accepted, and unknown keys are ignored even when they
    // nest their own "enabled".
    auto res = http_request(p.bridge, "POST", "/lan-mode", charset, R"({"enabled":true,"extra":{"enabled":1}})");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // The answer's keys come in alphabetical order.
    EXPECT_EQ(res.body, R"({"lan_mode":true,"ok":true,"restart_required":true})");
    EXPECT_TRUE(config::lan_mode());
    EXPECT_TRUE(json::parse(file_text(file)).at("lan_mode").get<bool>());

    // Stored again when unchanged.
    res = http_request(p.bridge, "POST", "/lan-mode", with_json(p), R"({"enabled":true})");
    EXPECT_EQ(res.body, R"({"lan_mode":true,"ok":true,"restart_required":true})");
    // Two lines are expected: one from the first successful set and one from this unchanged
    // repeat.
    EXPECT_EQ(log_count("[config] lan_mode set to true"), 2u);
}

TEST(DebugLogging, AnswersTheEndTimeCappedAtTwoHours) {
    // The clock is fixed at 1,800,000,000 s, so each answer is now plus minutes × 60, capped at
    // 7200 s. For example, 10 minutes gives 1,800,000,600, while 500 minutes is 30,000 s and is
    // capped to 1,800,007,200. A value of 0 means inactive with an until of 0.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    config::testing::set_clock([now] { return now; });
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    } cases[] = {
        {R"({"minutes":0})", 200, R"({"active":false,"ok":true,"until":0})"},
        {R"({"minutes":500})", 200, R"({"active":true,"ok":true,"until":1800007200})"},
        {R"({"minutes":10,"x":null})", 200, R"({"active":true,"ok":true,"until":1800000600})"},
        {R"({"minutes":18446744073709551615})", 200, R"({"active":true,"ok":true,"until":1800007200})"},
        {R"({"minutes":-1})", 422, ""},
        {R"({"minutes":1.5})", 422, ""},
        {R"({"minutes":1e1})", 422, ""},
        {R"({"minutes":18446744073709551616})", 422, ""},
        {R"({"minutes":"5"})", 422, ""},
        {R"({"minutes":5,"minutes":6})", 422, ""},
        {R"({"minute":5})", 422, ""},
    };
    for (const auto& c : cases) {
        // Resetting before each case makes the check that until is still 0 meaningful for every
        // refusal.
        config::set_debug_logging(0);
        auto res = http_request(p.bridge, "POST", "/debug-logging", with_json(p), c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        if (c.status == 200)
            EXPECT_EQ(res.body, c.answer) << c.body;
        else
            EXPECT_EQ(config::testing::snapshot().debug_log_until, 0u) << c.body;
    }
    // The token alone does not pass without the JSON content type.
    EXPECT_EQ(http_request(p.bridge, "POST", "/debug-logging", p.auth(), R"({"minutes":5})").status, 415u);
}

TEST(LogPost, WritesTheBodyAsOneBrowserLine) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    struct Case {
        std::string body;
        unsigned status;
    } cases[] = {
        {"page says hello", 204}, {"two\nlines ", 204},    {"", 204},
        {"caf\xC3\xA9", 204},     {"bad \xFF utf-8", 400}, {std::string(2 * 1024 * 1024 + 1, 'x'), 413},
    };
    for (const auto& c : cases) {
        auto res = http_request(p.bridge, "POST", "/log", p.auth(), c.body);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 20);
        if (c.status == 204) {
            EXPECT_EQ(res.body, "");
            EXPECT_EQ(exact_messages("[browser] " + c.body), 1u) << c.body;
        }
    }
    // Neither refused body may reach the log, not even in part.
    EXPECT_FALSE(log_contains("[browser] bad"));
    EXPECT_FALSE(log_contains("[browser] xxxx"));
    // A request with the right type but no token gets 401.
    EXPECT_EQ(http_request(p.bridge, "POST", "/log", JSON_TYPE, "no token").status, 401u);
}

// A page's line of the largest body it may post: the file keeps it whole, the ring and the log
// endpoint hold it cut to the ring's limit with the marker of cut texts.
TEST(LogPost, ALargeBodyIsWholeInTheFileAndCutInTheDebugLog) {
    sorv_test::TempDir dir;
    sorv_test::OwnLogHome home;
    auto p = start_proxy(&dir);
    // Exactly 2 MiB is the largest accepted body; the "first" prefix lets its line be found among
    // the others.
    std::string body(2 * 1024 * 1024, 'p');
    body.replace(0, 5, "first");
    ASSERT_EQ(http_request(p.bridge, "POST", "/log", p.auth(), body).status, 204u);

    auto res = http_request(p.bridge, "GET", "/debug-log", p.auth());
    ASSERT_EQ(res.status, 200u);
    // An answer under 64 KiB proves that the ring stores the 2 MiB line cut.
    EXPECT_LT(res.body.size(), 64u * 1024);
    std::string held;
    const json answer = json::parse(res.body);
    for (const auto& line : answer.at("lines"))
        if (line.get<std::string>().find("] [browser] first") != std::string::npos) held = line.get<std::string>();
    // The prefix takes its 10 bytes out of the ring's limit, so prefix plus kept text is exactly
    // the limit. The marker then reports the dropped bytes: 2,097,152 minus kept.
    const std::size_t kept = logger::RING_MESSAGE_LIMIT - std::string("[browser] ").size();
    EXPECT_TRUE(held.ends_with("] [browser] " + body.substr(0, kept) + "\xE2\x80\xA6[+" +
                               std::to_string(body.size() - kept) + "B]"))
        << held.substr(0, 40) << " ... " << held.substr(held.size() - std::min<std::size_t>(held.size(), 40));

    const std::string file = file_text(home.log_file());
    // The log file holds the whole body followed by a newline.
    EXPECT_NE(file.find("] [browser] " + body + "\n"), std::string::npos);
}
