// The request log: its lines on both listeners, the URI redaction and the body snippet.
#include <gtest/gtest.h>

#include <regex>

#include "config.hpp"
#include "fakes/proxy_fixture.hpp"
#include "logger.hpp"
#include "proxy/request_log.hpp"

using namespace fakes;

namespace {
// Messages of the log ring (time stamps removed) that begin with prefix.
std::vector<std::string> messages(const std::string& prefix = "[req] ") {
    std::vector<std::string> out;
    for (auto& l : logger::recent(500)) {
        auto m = l.substr(l.find("] ") + 2);
        if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
}
const std::string PEER = "127\\.0\\.0\\.1:\\d+";
}  // namespace

TEST(RedactUri, TableOfCases) {
    struct Case {
        const char* target;
        const char* logged;
    } cases[] = {
        {"/game-link?token=abc123&x=1", "/game-link?token=REDACTED&x=1"},
        {"/game-link?x=1&token=abc&token=def", "/game-link?x=1&token=REDACTED&token=REDACTED"},
        {"/x?Token=abc", "/x?Token=abc"},
        {"/x?mytoken=abc", "/x?mytoken=abc"},
        {"/x?token=", "/x?token=REDACTED"},
        {"/x?token", "/x?token"},
        {"/x?token=%61b%ZZ", "/x?token=REDACTED"},
        {"/x?", "/x?"},
        {"/x?&&", "/x?&&"},
        {"/x?a=%20b+c", "/x?a=%20b+c"},
        {"/plain", "/plain"},
        {"", "/"},
        {"?token=abc", "/?token=REDACTED"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::redact_uri(c.target), c.logged) << c.target;
}

TEST(BodySnippet, TableOfCases) {
    const std::string e_acute = "\xC3\xA9";
    const std::string replacement = "\xEF\xBF\xBD";
    std::string cut = std::string(511, 'x') + e_acute;  // the 512th byte is the first half of é
    struct Case {
        std::string body;
        std::size_t max;
        std::string shown;
    } cases[] = {
        {"", 512, ""},
        {"hello", 512, "\"hello\""},
        {"a\nb", 512, "\"a\\nb\""},
        {"a\r\n\t\"b\"", 512, "\"a\r\\n\t\"b\"\""},
        {std::string(600, 'y'), 512, "\"" + std::string(512, 'y') + "\xE2\x80\xA6[+88B]\""},
        {std::string(512, 'y'), 512, "\"" + std::string(512, 'y') + "\""},
        {cut, 512, "\"" + std::string(511, 'x') + replacement + "\xE2\x80\xA6[+1B]\""},
        {"ok\xFFok", 512, "\"ok" + replacement + "ok\""},
        {std::string(300, 'z'), 256, "\"" + std::string(256, 'z') + "\xE2\x80\xA6[+44B]\""},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::body_snippet(c.body, c.max), c.shown) << c.body.substr(0, 20);
}

TEST(RequestLog, QuietPathsWriteNothingOnEitherListener) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    for (auto port : {p.bridge, p.emulator})
        for (const char* target : {"/healthz", "/healthz?x=1", "/lovense-poll", "/localip", "/debug-log"})
            http_request(port, "GET", target, p.auth());
    EXPECT_EQ(messages().size(), 0u);
    http_request(p.bridge, "GET", "/healthz/");
    auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(std::regex_match(m[0], std::regex("\\[req\\] GET /healthz/ from " + PEER))) << m[0];
    EXPECT_EQ(m[1], "[req] GET /healthz/ -> 401");
}

TEST(RequestLog, BracketsEveryOtherRequestOnBothListeners) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // Refused by the token check: both lines, the second with 401.
    http_request(p.bridge, "POST", "/log", {}, "hi");
    // The emulator logs too, without any token check.
    auto emu = http_request(p.emulator, "GET", "/GetToys?x=1");
    // OPTIONS never reaches the log.
    http_request(p.bridge, "OPTIONS", "/log", {{"origin", "http://localhost:5173"}});
    http_request(p.emulator, "OPTIONS", "/command");
    auto m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_TRUE(std::regex_match(m[0], std::regex("\\[req\\] POST /log from " + PEER))) << m[0];
    EXPECT_EQ(m[1], "[req] POST /log -> 401");
    EXPECT_TRUE(std::regex_match(m[2], std::regex("\\[req\\] GET /GetToys\\?x=1 from " + PEER))) << m[2];
    EXPECT_EQ(m[3], "[req] GET /GetToys?x=1 -> " + std::to_string(emu.status));
}

TEST(RequestLog, TheTokenIsRedactedInTheUri) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    http_request(p.bridge, "GET", "/game-link?token=" + p.token + "&x=1");
    http_request(p.bridge, "GET", "/debug-logging?Token=abc&mytoken=def&token=");
    auto m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_TRUE(std::regex_match(m[0], std::regex("\\[req\\] GET /game-link\\?token=REDACTED&x=1 from " + PEER))) << m[0];
    // Not an upgrade: the framework's rejection, after the token passed.
    EXPECT_EQ(m[1], "[req] GET /game-link?token=REDACTED&x=1 -> 400");
    EXPECT_EQ(m[3], "[req] GET /debug-logging?Token=abc&mytoken=def&token=REDACTED -> 401");

    // A real upgrade: its status line says 101.
    WsClient ws;
    ws.connect(p.bridge, "/game-link?token=" + p.token);
    EXPECT_TRUE(eventually([] { return fakes::log_contains("[req] GET /game-link?token=REDACTED -> 101"); }));
    ws.close();
    EXPECT_EQ(log_count(p.token), 0u);
}

TEST(RequestLog, UserAgentPart) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    const std::string ua80(80, 'u');
    struct Case {
        HeaderList headers;
        std::string part;
    } cases[] = {
        {{{"user-agent", "Mozilla/5.0 (X11)"}}, " ua=\"Mozilla/5.0 (X11)\""},
        {{{"user-agent", ua80}}, " ua=\"" + ua80 + "\""},
        {{{"user-agent", ua80 + "v"}}, " ua=\"" + ua80 + "\xE2\x80\xA6\""},
        {{{"user-agent", "tab\there"}}, " ua=\"tab\there\""},
        {{{"user-agent", "caf\xC3\xA9"}}, ""},
        {{{"user-agent", ""}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        http_request(p.bridge, "GET", "/ua-probe", c.headers);
        auto m = messages("[req] GET /ua-probe from ");
        ASSERT_FALSE(m.empty());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(m.back(), match, std::regex("\\[req\\] GET /ua-probe from " + PEER + "(.*)")))
            << m.back();
        EXPECT_EQ(match[1].str(), c.part);
    }
}

TEST(RequestLog, BodyPartOnlyWhileBodyLoggingIsOn) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    http_request(p.bridge, "POST", "/log", p.auth(), "a\nb");
    auto off = messages("[req] POST /log from ");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].find(" body="), std::string::npos) << off[0];

    config::set_debug_logging(5);
    http_request(p.bridge, "POST", "/log", p.auth(), "a\nb");
    http_request(p.bridge, "POST", "/log", p.auth(), "");
    auto on = messages("[req] POST /log from ");
    ASSERT_EQ(on.size(), 3u);
    EXPECT_TRUE(std::regex_match(on[1], std::regex("\\[req\\] POST /log from " + PEER + " body=\"a\\\\nb\"")))
        << on[1];
    EXPECT_EQ(on[2].find(" body="), std::string::npos) << on[2];  // empty body: no part
    // The handler still receives the body as sent.
    EXPECT_TRUE(log_contains("[browser] a\nb"));
}

TEST(RequestLog, OversizedBodyIsLoggedAndHandedOnEmpty) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto big = http_request(p.bridge, "POST", "/log", p.auth(), std::string(5'000'000, 'x'));
    EXPECT_EQ(big.status, 413u);
    auto m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(std::regex_match(m[0], std::regex("\\[req\\] body read error from " + PEER + ": length limit exceeded")))
        << m[0];
    EXPECT_TRUE(std::regex_match(m[1], std::regex("\\[req\\] POST /log from " + PEER))) << m[1];
    EXPECT_EQ(m[2], "[req] POST /log -> 413");
    // The handler got an empty, flagged body: nothing of it was logged as a browser line.
    EXPECT_FALSE(log_contains("[browser]"));
    // And the server keeps serving.
    EXPECT_EQ(http_request(p.bridge, "POST", "/log", p.auth(), "after").status, 204u);
    EXPECT_TRUE(log_contains("[browser] after"));
    // A body just under the listener's limit is read whole (and refused by the handler's own 2 MiB limit).
    EXPECT_EQ(http_request(p.bridge, "POST", "/log", p.auth(), std::string(4 * 1024 * 1024, 'x')).status, 413u);
    EXPECT_EQ(log_count("[req] body read error"), 1u);
}
