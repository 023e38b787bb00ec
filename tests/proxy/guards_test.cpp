// The bridge's token check, origin allow-list, private-network header and pairing, through
// real sockets on the running bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <vector>

#include "app_info.hpp"
#include "config/config.hpp"
#include "fakes/proxy_fixture.hpp"
#include "log/logger.hpp"
#include "proxy/guards.hpp"

using namespace fakes;

namespace {
// Exact body the bridge sends with each 401 answer. The token-check cases compare it byte for
// byte.
constexpr const char* UNAUTHORISED = "Sorvalinth Helper: pairing token required";

// Names of the CORS and private-network headers of an answer.
std::set<std::string> access_control_headers(const HttpResult& res) {
    // Only the names are collected, so a test can assert the exact set of CORS headers on an
    // answer. An unexpected extra header then shows up, which a check of single values would miss.
    std::set<std::string> names;
    // rfind starting at position 0 can only match at the start of the name, so this is a prefix
    // test for "access-control-".
    for (const auto& [name, value] : res.headers)
        if (name.rfind("access-control-", 0) == 0) names.insert(name);
    return names;
}

// Encodes every byte, even letters and digits that need no escaping, so the decoder's %XX path
// runs on each character. For example, 'a' becomes "%61" in both cases. The upper flag only
// changes hex letters, such as "%2F" against "%2f".
std::string percent_encode_all(const std::string& s, bool upper) {
    std::string out;
    // Three characters and the terminator. c is unsigned char, so a byte never needs more than two
    // hex digits and snprintf never truncates.
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, upper ? "%%%02X" : "%%%02x", c);
        out += buf;
    }
    return out;
}
}  // namespace

// Decoding fails only when a full escape has a non-hex digit. A % with fewer than two characters
// left before the end is kept as it is: "%41%" gives "A%", while "%%41" fails because the first %
// is followed by "%4". Each decoded byte, and each raw non-ASCII input byte as well, becomes one
// code point of its own, written as UTF-8.
TEST(UrlencodingDecode, TableOfCases) {
    struct Case {
        const char* input;
        std::optional<std::string> expected;
    } cases[] = {
        {"a%20b", "a b"},
        {"%4a%4A", "JJ"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%41%", "A%"},
        {"%%41", std::nullopt},
        {"%g0", std::nullopt},
        {"%0g", std::nullopt},
        {"a+b", "a+b"},
        {"%C3%A9", "\xC3\x83\xC2\xA9"},  // U+00C3 U+00A9: bytes are never joined into one character
        {"\xC3\xA9", "\xC3\x83\xC2\xA9"},
        {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::urlencoding_decode(c.input), c.expected) << c.input;
}

// equal_every_byte takes a length and a callback that returns the byte pair at index i. Counting
// the callback's calls shows whether the loop stopped early.
TEST(TokenComparison, ReadsEveryByteWhereverTheTextsDiffer) {
    // The time of the comparison must not depend on where the texts differ: it reads every
    // byte pair and decides only at the end.
    const std::string token(64, 'a');
    // The difference sits at the first, second, middle and last of 64 bytes. A loop that stopped
    // at the first mismatch would read 1, 2, 33 and 64 times, so only the last case would pass.
    for (std::size_t diff_at : {std::size_t(0), std::size_t(1), std::size_t(32), std::size_t(63)}) {
        std::string given = token;
        given[diff_at] = 'b';
        std::size_t reads = 0;
        bool equal = proxy::equal_every_byte(token.size(), [&](std::size_t i) {
            ++reads;
            return std::pair(given[i], token[i]);
        });
        EXPECT_FALSE(equal);
        EXPECT_EQ(reads, token.size()) << "difference at " << diff_at;
    }
    // A longer text fails even when the other is its prefix. Two empty texts compare equal, so
    // refusing an empty stored token cannot rely on token_equals; EmptyStoredTokenLetsNothingPass
    // covers that.
    EXPECT_TRUE(proxy::token_equals(token, token));
    EXPECT_FALSE(proxy::token_equals(token + "a", token));
    EXPECT_FALSE(proxy::token_equals("", token));
    EXPECT_TRUE(proxy::token_equals("", ""));
}

// Exactly these eight origins pass, and they are compared byte for byte. A trailing slash, an
// upper-case scheme, another port, a missing port, a trailing blank, the text "null" or an empty
// origin all fail.
TEST(OriginAllowList, EightOriginsComparedExactly) {
    for (const char* o :
         {APP_WEB_ORIGIN, APP_SHELL_ORIGIN, APP_SHELL_HTTP_ORIGIN, "capacitor://localhost", "http://localhost:5173",
          "http://127.0.0.1:5173", "http://localhost:4173", "http://127.0.0.1:4173"})
        EXPECT_TRUE(proxy::origin_allowed(o)) << o;
    // Pins the two shell origins to fixed texts, so the allow-list cases above cannot drift with
    // the constants.
    EXPECT_EQ(std::string(APP_SHELL_ORIGIN), "sorvalinth://localhost");
    EXPECT_EQ(std::string(APP_SHELL_HTTP_ORIGIN), "http://sorvalinth.localhost");
    for (const char* o : {"", "http://localhost:5173/", "HTTP://localhost:5173", "http://localhost:5174",
                          "http://localhost", "http://127.0.0.1:5173 ", "null", "https://evil.example"})
        EXPECT_FALSE(proxy::origin_allowed(o)) << o;
}

// Each case asks for /localip, a token-guarded route that answers 200 once the check passes. Any
// other outcome of the check is 401.
TEST(TokenCheck, HeaderAndQueryForms) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    const std::string& t = p.token;
    // The cut-short, one-longer and last-byte cases index t[63] and substr(0, 63), so the stored
    // token must have exactly 64 characters.
    ASSERT_EQ(t.size(), 64u);
    // Percent-encodes the first ten characters in lower-case hex and leaves the other 54 raw. The
    // check must decode such a mixed value back to the token.
    std::string half = percent_encode_all(t.substr(0, 10), false) + t.substr(10);
    // The cases show the rules. "Bearer" is case-sensitive and is followed by one or more spaces,
    // not a tab. Trailing blanks and tabs are trimmed. A byte outside visible ASCII fails. A bare
    // token fails. In the query, the key is case-sensitive and pieces split on "&". Empty and
    // undecodable pieces are skipped for later ones. "+" is not decoded to a blank. A wrong header
    // still lets a right query pass.
    struct Case {
        std::string name;
        HeaderList headers;
        std::string query;
        bool passes;
    } cases[] = {
        {"bearer", {{"authorization", "Bearer " + t}}, "", true},
        {"bearer, trailing blanks and tabs", {{"authorization", "Bearer " + t + " \t "}}, "", true},
        {"bearer, extra blanks before", {{"authorization", "Bearer    " + t}}, "", true},
        {"lower-case bearer", {{"authorization", "bearer " + t}}, "", false},
        {"tab after Bearer", {{"authorization", "Bearer\t" + t}}, "", false},
        {"byte outside visible ASCII", {{"authorization", "Bearer " + t + "\x80"}}, "", false},
        {"token cut short", {{"authorization", "Bearer " + t.substr(1)}}, "", false},
        {"token one longer", {{"authorization", "Bearer " + t + "0"}}, "", false},
        {"last byte wrong", {{"authorization", "Bearer " + t.substr(0, 63) + (t[63] == '0' ? "1" : "0")}}, "", false},
        {"bare token", {{"authorization", t}}, "", false},
        {"nothing", {}, "", false},
        {"query", {}, "token=" + t, true},
        {"query, second piece", {}, "x=1&token=" + t, true},
        {"query, after empty pieces", {}, "&&token=" + t + "&", true},
        {"query, some percent-encoded", {}, "token=" + half, true},
        {"query, all percent-encoded upper", {}, "token=" + percent_encode_all(t, true), true},
        {"query, all percent-encoded lower", {}, "token=" + percent_encode_all(t, false), true},
        {"query, capital key", {}, "TOKEN=" + t, false},
        {"query, key without =", {}, "token" + t, false},
        {"query, stray % after token", {}, "token=" + t + "%", false},
        {"query, undecodable piece skipped", {}, "token=%zz&token=" + t, true},
        {"query, only undecodable piece", {}, "token=%zz" + t, false},
        {"query, wrong token", {}, "token=" + std::string(64, 'f'), false},
        {"query, plus is not a blank", {}, "token=" + t + "+", false},
        {"wrong header, right query", {{"authorization", "Bearer wrong"}}, "token=" + t, true},
    };
    for (const auto& c : cases) {
        // "?" is added only when there is a query, so the header cases and "nothing" send the bare
        // path.
        std::string target = "/localip" + (c.query.empty() ? std::string() : "?" + c.query);
        auto res = http_request(p.bridge, "GET", target, c.headers);
        EXPECT_EQ(res.status, c.passes ? 200u : 401u) << c.name;
        // Refusals share one plain-text body and content type, whichever form of the token was
        // wrong or missing.
        if (!c.passes) {
            EXPECT_EQ(res.body, UNAUTHORISED) << c.name;
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
        // The private-network header is on refused answers as well as on passing ones.
        EXPECT_EQ(res.header("access-control-allow-private-network"), "true") << c.name;
    }
    // The token never reaches a log line, whichever form carried it.
    EXPECT_EQ(log_count(t), 0u);
    // The 54 characters that half sent unencoded are checked too, so a log line holding the partly
    // encoded query value would also be caught.
    EXPECT_EQ(log_count(t.substr(10)), 0u);
}

// Only the exact paths /healthz and /pair skip the token check. /pair without an allowed origin
// gets 403 from its own origin check. Trailing-slash variants, unknown paths and a wrong method
// are all 401, so the check runs before routing.
TEST(TokenCheck, GuardsEveryRouteButHealthAndPairing) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    struct Case {
        const char* method;
        const char* target;
        unsigned without_token;
    } cases[] = {
        {"GET", "/healthz", 200},       {"GET", "/pair", 403},        {"GET", "/localip", 401},
        {"GET", "/debug-log", 401},     {"POST", "/lan-mode", 401},   {"POST", "/debug-logging", 401},
        {"POST", "/log", 401},          {"GET", "/game-link", 401},   {"GET", "/lovense-poll", 401},
        {"GET", "/no-such-route", 401}, {"GET", "/log", 401},         {"GET", "/pair/", 401},
        {"GET", "/healthz/", 401},      {"GET", "/tcode/ports", 401}, {"GET", "/", 401},
    };
    for (const auto& c : cases) {
        auto res = http_request(p.bridge, c.method, c.target);
        EXPECT_EQ(res.status, c.without_token) << c.method << " " << c.target;
        EXPECT_EQ(res.header("access-control-allow-private-network"), "true") << c.target;
    }
    // Once past the token check, routing decides: an unknown path is 404, and GET on /log, which
    // is routed for POST, is 405.
    EXPECT_EQ(http_request(p.bridge, "GET", "/no-such-route", p.auth()).status, 404u);
    EXPECT_EQ(http_request(p.bridge, "GET", "/log", p.auth()).status, 405u);
    // A refused POST leaves the setting alone.
    http_request(p.bridge, "POST", "/lan-mode", {{"content-type", "application/json"}}, R"({"enabled":true})");
    // The refused POST asked to turn LAN mode on. The setting staying off shows the handler never
    // ran.
    EXPECT_FALSE(config::lan_mode());
}

// Because token_equals("", "") is true, these cases show the guard refuses before comparing when
// the stored token is empty. No header, "Bearer " with one or two blanks and an empty query value
// all get 401.
TEST(TokenCheck, EmptyStoredTokenLetsNothingPass) {
    // No configuration loaded: the token stays empty.
    auto p = start_proxy();
    ASSERT_EQ(p.token, "");
    for (const HeaderList& h :
         {HeaderList{}, HeaderList{{"authorization", "Bearer "}}, HeaderList{{"authorization", "Bearer  "}}}) {
        EXPECT_EQ(http_request(p.bridge, "GET", "/localip", h).status, 401u);
        EXPECT_EQ(http_request(p.bridge, "GET", "/localip?token=", h).status, 401u);
        EXPECT_EQ(http_request(p.bridge, "POST", "/log", h, "x").status, 401u);
    }
    // The routes that skip the token check still work. Pairing hands out the empty token as it
    // stands.
    EXPECT_EQ(http_request(p.bridge, "GET", "/healthz").status, 200u);
    auto pair = http_request(p.bridge, "GET", "/pair", {{"origin", "http://localhost:5173"}});
    EXPECT_EQ(pair.status, 200u);
    EXPECT_EQ(pair.body, R"({"token":""})");
}

TEST(Pairing, HandsTheTokenOnlyToAllowedOrigins) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // Each allowed origin is echoed back as the allow-origin value, not a wildcard.
    for (const char* origin : {"http://127.0.0.1:5173", APP_SHELL_ORIGIN, APP_WEB_ORIGIN}) {
        auto res = http_request(p.bridge, "GET", "/pair", {{"origin", origin}});
        EXPECT_EQ(res.status, 200u) << origin;
        EXPECT_EQ(res.header("content-type"), "application/json");
        EXPECT_EQ(res.body, "{\"token\":\"" + p.token + "\"}");
        EXPECT_EQ(res.header("access-control-allow-origin"), origin);
        EXPECT_EQ(res.header("access-control-allow-private-network"), "true");
    }
    // Successful pairings write no refusal line.
    EXPECT_FALSE(log_contains("[pair] refused"));

    // logged is the origin as the refusal log line shows it: quoted, with quotes, backslashes and
    // tabs escaped. A missing Origin logs as an empty quoted text.
    struct Refused {
        HeaderList headers;
        std::string logged;
    } refused[] = {
        {{{"origin", "http://127.0.0.1:5173/"}}, "\"http://127.0.0.1:5173/\""},
        {{{"origin", "HTTP://LOCALHOST:5173"}}, "\"HTTP://LOCALHOST:5173\""},
        {{}, "\"\""},
        {{{"origin", "http://a\"b\\c\td"}}, "\"http://a\\\"b\\\\c\\td\""},
        {{{"origin", "http://localhost:5173\x80"}}, "\"\""},  // not visible ASCII: taken as empty
    };
    for (const auto& r : refused) {
        auto res = http_request(p.bridge, "GET", "/pair", r.headers);
        EXPECT_EQ(res.status, 403u) << r.logged;
        EXPECT_EQ(res.body, "origin not allowed");
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        // Refusals carry no allow-origin header, so a browser withholds the 403 answer from the
        // requesting page.
        EXPECT_FALSE(res.has("access-control-allow-origin"));
        EXPECT_TRUE(log_contains("[pair] refused: origin " + r.logged + " not on the allowlist")) << r.logged;
    }
    // The token goes out in /pair bodies but never reaches the log.
    EXPECT_EQ(log_count(p.token), 0u);
}

TEST(Preflight, AnsweredWithoutTokenOrLogLine) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // The request headers of a preflight that a browser sends before a cross-origin POST asking
    // for private-network access.
    const HeaderList ask = {{"access-control-request-method", "POST"},
                            {"access-control-request-headers", "authorization,content-type"},
                            {"access-control-request-private-network", "true"}};
    // Copies ask and appends one Origin, so each preflight differs only in its origin.
    auto with = [&](const char* origin) {
        HeaderList h = ask;
        h.emplace_back("origin", origin);
        return h;
    };
    auto allowed = http_request(p.bridge, "OPTIONS", "/log", with("http://localhost:4173"));
    EXPECT_EQ(allowed.status, 200u);
    EXPECT_EQ(allowed.body, "");
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:4173");
    EXPECT_EQ(allowed.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(allowed.header("access-control-allow-headers"), "authorization,content-type");
    // Max-age is in seconds, so a browser may reuse this preflight for ten minutes.
    EXPECT_EQ(allowed.header("access-control-max-age"), "600");
    EXPECT_EQ(allowed.header("access-control-allow-private-network"), "true");
    const std::set<std::string> preflight_headers = {"access-control-allow-origin", "access-control-allow-methods",
                                                     "access-control-allow-headers", "access-control-max-age",
                                                     "access-control-allow-private-network"};
    // Comparing the whole set also shows that no other access-control header is added.
    EXPECT_EQ(access_control_headers(allowed), preflight_headers);

    // An origin outside the list still gets a 200 preflight with methods and the private-network
    // header; only allow-origin is withheld. /localip needs a token, yet its OPTIONS passes
    // without one.
    auto other = http_request(p.bridge, "OPTIONS", "/localip", with("http://evil.example"));
    EXPECT_EQ(other.status, 200u);
    EXPECT_FALSE(other.has("access-control-allow-origin"));
    EXPECT_EQ(other.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(other.header("access-control-allow-private-network"), "true");
    auto without_origin = preflight_headers;
    without_origin.erase("access-control-allow-origin");
    EXPECT_EQ(access_control_headers(other), without_origin);

    // The emulator has no private-network header.
    auto emu = http_request(p.emulator, "OPTIONS", "/command", with("http://evil.example"));
    // The emulator's preflight allows any origin and any header, and sets no max-age.
    EXPECT_EQ(emu.status, 200u);
    EXPECT_EQ(emu.header("access-control-allow-origin"), "*");
    EXPECT_EQ(emu.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(emu.has("access-control-max-age"));
    EXPECT_FALSE(emu.has("access-control-allow-private-network"));
    EXPECT_EQ(access_control_headers(emu),
              (std::set<std::string>{"access-control-allow-origin", "access-control-allow-methods",
                                     "access-control-allow-headers"}));
    // No preflight, on either listener, reaches the request log.
    EXPECT_EQ(log_count("[req] OPTIONS"), 0u);
}

TEST(PrivateNetworkHeader, OnAnswersOfEveryKindAndOnlyOnTheBridge) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // The header is present on a token-free 200, on an authorised 404, and absent on the emulator.
    EXPECT_EQ(http_request(p.bridge, "GET", "/healthz").header("access-control-allow-private-network"), "true");
    EXPECT_EQ(http_request(p.bridge, "GET", "/nope", p.auth()).header("access-control-allow-private-network"), "true");
    EXPECT_FALSE(http_request(p.emulator, "GET", "/GetToys").has("access-control-allow-private-network"));
    // The WebSocket upgrade answer carries it too.
    std::string upgrade = "GET /game-link?token=" + p.token +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.bridge) +
                          "\r\nOrigin: http://localhost:5173\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string answer = raw_exchange(p.bridge, upgrade, std::chrono::milliseconds(300));
    // ASSERT stops here if the upgrade was not accepted, since the header searches below only make
    // sense on a 101.
    ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 101") << answer;
    auto lower = answer;
    // Folds the whole answer to lower case, so the header-name search holds whatever case the
    // server writes.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("access-control-allow-private-network: true\r\n"), std::string::npos) << answer;
    EXPECT_NE(lower.find("access-control-allow-origin: http://localhost:5173\r\n"), std::string::npos) << answer;
}

TEST(OwnHost, OnlyTheBridgesOwnLoopbackNamesWithItsPortAreAnswered) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    const std::string port = std::to_string(p.bridge);
    // A port that is not the bridge's: one above it, or 1 when the bridge is on 65535, where
    // adding one would leave the port range.
    const std::string other_port = std::to_string(p.bridge == 65535 ? 1 : p.bridge + 1);
    // The head of a GET "/healthz" (no token needed) after its start line; "" for no Host.
    struct Case {
        std::string start_line;
        // One Host field is sent per entry, so two entries repeat the field and an empty list
        // sends none.
        std::vector<std::string> hosts;
        unsigned status;
    } cases[] = {
        {"GET /healthz HTTP/1.1", {"127.0.0.1:" + port}, 200},
        {"GET /healthz HTTP/1.1", {"localhost:" + port}, 200},
        {"GET /healthz HTTP/1.1", {"LocalHost:" + port}, 200},  // host names ignore case
        {"GET /healthz HTTP/1.1", {"[::1]:" + port}, 200},
        {"GET /healthz HTTP/1.0", {"127.0.0.1:" + port}, 200},
        {"GET /healthz HTTP/1.1", {"rebound.example:" + port}, 421},  // a rebound name
        {"GET /healthz HTTP/1.1", {"127.0.0.1"}, 421},                // no port
        {"GET /healthz HTTP/1.1", {"localhost"}, 421},
        {"GET /healthz HTTP/1.1", {"127.0.0.1:" + other_port}, 421},
        {"GET /healthz HTTP/1.1", {"127.0.0.1:0" + port}, 421},
        {"GET /healthz HTTP/1.1", {"localhost.:" + port}, 421},
        {"GET /healthz HTTP/1.1", {"127.0.0.2:" + port}, 421},
        {"GET /healthz HTTP/1.1", {"user@127.0.0.1:" + port}, 421},
        {"GET /healthz HTTP/1.1", {"127.0.0.1:" + port, "rebound.example:" + port}, 421},  // two Host fields
        {"GET /healthz HTTP/1.1", {}, 421},
        {"GET /healthz HTTP/1.0", {}, 421},  // HTTP/1.0 without Host: refused like any other
        // An absolute-form target's authority is the host, whatever the Host field says.
        {"GET http://127.0.0.1:" + port + "/healthz HTTP/1.1", {"rebound.example:" + port}, 200},
        {"GET http://rebound.example:" + port + "/healthz HTTP/1.1", {"127.0.0.1:" + port}, 421},
    };
    for (const auto& c : cases) {
        std::string head = c.start_line + "\r\n";
        for (const auto& h : c.hosts) head += "Host: " + h + "\r\n";
        // Connection: close has the server end the exchange after one answer.
        const auto out = raw_exchange(p.bridge, head + "Connection: close\r\n\r\n");
        const auto trace = c.start_line + (c.hosts.empty() ? "" : " " + c.hosts.front());
        // "HTTP/1.1 " is nine characters, so the three-digit code sits at 9 to 11 and needs more
        // than 12 bytes to have arrived.
        ASSERT_GT(out.size(), 12u) << trace;
        EXPECT_EQ(out.substr(9, 3), std::to_string(c.status)) << trace;
        if (c.status == 421) {
            // Refused before the other layers: no private-network header.
            EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "Sorvalinth Helper: misdirected request") << trace;
            EXPECT_EQ(out.find("access-control-allow-private-network"), std::string::npos) << trace;
        }
    }
    // Nor does the request log see a refused request (on a path it would log).
    const std::string marker = "/not-logged-" + std::to_string(p.bridge);
    raw_exchange(p.bridge,
                 "GET " + marker + " HTTP/1.1\r\nHost: rebound.example:" + port + "\r\nConnection: close\r\n\r\n");
    raw_exchange(p.bridge,
                 "GET " + marker + "-own HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n");
    // The own-host request is logged, so the missing line for the refused one is not because the
    // path goes unlogged. The check below adds " from" after the marker, so the "-own" line cannot
    // satisfy it.
    EXPECT_TRUE(log_contains("[req] GET " + marker + "-own from 127.0.0.1:"));
    EXPECT_FALSE(log_contains("[req] GET " + marker + " from"));
    EXPECT_TRUE(log_contains("[host] refused: host \"rebound.example:" + port + "\" from 127.0.0.1:"));
    EXPECT_TRUE(log_contains("[host] refused: host (none) from 127.0.0.1:"));
    EXPECT_TRUE(log_contains(" is not the bridge's own address"));

    // A long or odd peer-given Host is logged bounded and escaped.
    const std::string long_host = std::string(300, 'a');
    raw_exchange(p.bridge, "GET /healthz HTTP/1.1\r\nHost: " + long_host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(log_contains("[host] refused: host \"" + std::string(64, 'a') + "\u2026\" from 127.0.0.1:"));
    // The Host refusal line writes a non-ASCII byte as "\x80" and escapes the quote.
    raw_exchange(p.bridge, "GET /healthz HTTP/1.1\r\nHost: a\x80\"b\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(log_contains("[host] refused: host \"a\\x80\\\"b\" from"));

    // Every route is guarded, the WebSocket upgrade too: a rebound page cannot open the relay.
    auto ws = raw_exchange(p.bridge,
                           "GET /game-link?token=" + p.token + " HTTP/1.1\r\nHost: rebound.example:" + port +
                               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                           std::chrono::milliseconds(300));
    EXPECT_EQ(ws.substr(0, 12), "HTTP/1.1 421") << ws;
    // The Host entry replaces the default one and p.auth().front() carries the token. A right
    // token still gets 421 for a foreign host.
    EXPECT_EQ(http_request(p.bridge, "GET", "/localip", {{"host", "rebound.example:" + port}, p.auth().front()}).status,
              421u);
    // The same request with the own host passes, so the 421 above came from the host alone.
    EXPECT_EQ(http_request(p.bridge, "GET", "/localip", p.auth()).status, 200u);

    // The emulator answers any Host: headsets on the LAN name the machine by its address.
    for (const std::string host : {"192.0.2.1:6010", "rebound.example", ""}) {
        // The Host line is left out entirely for the empty entry.
        const auto out = raw_exchange(p.emulator, "GET /GetToys HTTP/1.1\r\n" +
                                                      (host.empty() ? std::string() : "Host: " + host + "\r\n") +
                                                      "Connection: close\r\n\r\n");
        EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 200") << host;
    }
}
