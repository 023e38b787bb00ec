// The request log: its lines on both listeners, the URI redaction and the body snippet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.hpp"
#include "fakes/proxy_fixture.hpp"
#include "log/logger.hpp"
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

// Sends the bytes, closes the sending side and reads the answer until the server closes.
// Gives the answer and the client's own address as the server's log writes it.
std::pair<std::string, std::string> send_and_half_close(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return {answer, "127.0.0.1:" + std::to_string(ntohs(local.sin_port))};
}

// Ring messages that contain the text, oldest first.
std::vector<std::string> messages_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& m : messages(""))
        if (m.find(text) != std::string::npos) out.push_back(m);
    return out;
}
const std::string CUT = "\xE2\x80\xA6[+";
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
    EXPECT_TRUE(std::regex_match(m[0], std::regex("\\[req\\] GET /game-link\\?token=REDACTED&x=1 from " + PEER)))
        << m[0];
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
    EXPECT_TRUE(std::regex_match(on[1], std::regex("\\[req\\] POST /log from " + PEER + " body=\"a\\\\nb\""))) << on[1];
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
    EXPECT_TRUE(
        std::regex_match(m[0], std::regex("\\[req\\] body read error from " + PEER + ": length limit exceeded")))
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

TEST(RequestLog, PeerTextsAreCutToABoundWithAMarker) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // A refused GET with a 15 KB query, as any web page can send without a preflight: both lines
    // carry the first 512 bytes of the logged URI and how much was left out.
    const std::string target = "/cut-probe?" + std::string(15000, 'q');
    EXPECT_EQ(http_request(p.bridge, "GET", target).status, 401u);
    const std::string shown = target.substr(0, 512) + CUT + std::to_string(target.size() - 512) + "B]";
    auto m = messages_with("/cut-probe?");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        m[0],
        std::regex("\\[req\\] GET " + std::regex_replace(shown, std::regex("[?\\[\\]+]"), "\\$&") + " from " + PEER)))
        << m[0].substr(0, 80);
    EXPECT_EQ(m[1], "[req] GET " + shown + " -> 401");

    // The token is masked before the cut, so no part of it shows even in a cut URI.
    http_request(p.bridge, "GET", "/cut-token?" + std::string(500, 'a') + "&token=" + p.token, p.auth());
    ASSERT_EQ(messages_with("/cut-token?").size(), 2u);
    EXPECT_EQ(log_count(p.token.substr(0, 16)), 0u);

    // The method, the origin of a refused pairing and the emulator's texts from games.
    http_request(p.bridge, std::string(1000, 'M'), "/cut-method");
    EXPECT_EQ(messages_with("[req] " + std::string(512, 'M') + CUT + "488B] /cut-method -> ").size(), 1u);
    http_request(p.bridge, "GET", "/pair", {{"origin", "http://" + std::string(5000, 'o')}});
    EXPECT_TRUE(log_contains("[pair] refused: origin \"http://" + std::string(505, 'o') + CUT +
                             "4495B]\" not on the allowlist"));
    http_request(p.emulator, "GET", "/Function?action=" + std::string(3000, 'v'));
    EXPECT_TRUE(log_contains("[lovense] GET /Function action=\"" + std::string(512, 'v') + CUT + "2488B]\""));
    http_request(p.emulator, "POST", "/command", {{"content-type", "application/json"}},
                 R"({"command":")" + std::string(100000, 'c') + "\"}");
    EXPECT_TRUE(
        log_contains("[lovense] command=\"" + std::string(512, 'c') + CUT + "99488B]\" (no handler, returning OK)"));
    http_request(p.emulator, "GET", "/nowhere?" + std::string(2000, 'n'));
    EXPECT_TRUE(log_contains("[lovense] UNMATCHED GET /nowhere?" + std::string(503, 'n') + CUT + "1497B] body="));
    // Ordinary texts stay exactly as they were.
    http_request(p.emulator, "GET", "/Function?action=Vibrate:5");
    EXPECT_TRUE(log_contains("[lovense] GET /Function action=\"Vibrate:5\""));
    // Every line written stays within the bound plus its own words.
    for (auto& line : logger::recent(500)) EXPECT_LT(line.size(), 1400u) << line.substr(0, 80);
}

TEST(RequestLog, ABodyCutOffPartWayIsLoggedWithItsRequest) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    const std::string bridge_host = "Host: 127.0.0.1:" + std::to_string(p.bridge) + "\r\n";
    struct Case {
        std::uint16_t port;
        std::string head;
        std::string path;
        unsigned status;
    } cases[] = {
        // Without the token: refused by the token check, still in the log.
        {p.bridge, "POST /log HTTP/1.1\r\n" + bridge_host, "/log", 401},
        // With it: the log endpoint refuses the incomplete body; no browser line is written.
        {p.bridge, "POST /log HTTP/1.1\r\n" + bridge_host + "Authorization: Bearer " + p.token + "\r\n", "/log", 400},
        {p.emulator, "POST /command HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", "/command", 400},
        {p.emulator, "POST /Vibrate?v=3 HTTP/1.1\r\nHost: x\r\n", "/Vibrate?v=3", 405},
    };
    auto empty_inputs = [] {
        std::size_t n = 0;
        for (const auto& m : messages(""))
            n += m == "[browser] " || m == "[lovense] command=\"\" (no handler, returning OK)";
        return n;
    };
    const std::size_t empty_before = empty_inputs();
    for (const auto& c : cases) {
        const std::string status_line = "[req] POST " + c.path + " -> " + std::to_string(c.status);
        const std::size_t before = messages_with(status_line).size();
        auto [answer, peer] = send_and_half_close(c.port, c.head + "Content-Length: 100\r\n\r\n0123456789");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.head << answer;
        EXPECT_TRUE(eventually([&] { return messages_with(status_line).size() == before + 1; })) << c.head;
        auto mine = messages_with(peer);
        ASSERT_EQ(mine.size(), 2u) << c.head;
        EXPECT_EQ(mine[0], "[req] body read error from " + peer + ": partial message");
        EXPECT_EQ(mine[1], "[req] POST " + c.path + " from " + peer);
    }
    // No handler took a cut body as empty input.
    EXPECT_EQ(empty_inputs(), empty_before);
    // The listener goes on serving.
    EXPECT_EQ(http_request(p.bridge, "POST", "/log", p.auth(), "whole").status, 204u);
    EXPECT_TRUE(log_contains("[browser] whole"));
}

// The run time's loops hold a request's lines back and write them together; they are in the log
// file by the time the request is answered. The log file is this test's own (the shared test
// HOME's file is written and moved aside by every test process at once).
TEST(RequestLog, EveryLineOfARequestIsInTheFileWhenItIsAnswered) {
    sorv_test::TempDir dir;
    sorv_test::OwnLogHome home;
    auto p = start_proxy(&dir);
    const auto path = logger::log_file_path();
    ASSERT_TRUE(path);
    struct Case {
        std::uint16_t port;
        const char* method;
        const char* target;
        const char* body;
        std::string last_line;
    } cases[] = {
        {p.emulator, "POST", "/command", R"({"command":"Function","action":"Vibrate:10"})",
         "[req] POST /command -> 200"},
        {p.emulator, "GET", "/Vibrate?v=5", "", "[req] GET /Vibrate?v=5 -> 200"},
        {p.bridge, "POST", "/log", "hi", "[req] POST /log -> 401"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 20; ++i) {
            const auto before = sorv_test::read_file(*path);
            http_request(c.port, c.method, c.target, {{"content-type", "application/json"}}, c.body);
            const auto after = sorv_test::read_file(*path);
            ASSERT_GT(after.size(), before.size()) << c.target;
            const auto added = after.substr(before.size());
            EXPECT_NE(added.find("] " + c.last_line + "\n"), std::string::npos) << c.target << ": " << added;
        }
    }
}
