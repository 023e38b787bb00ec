// Bad input on every server at once: malformed HTTP, malformed WebSocket frames, non-JSON and
// wrongly typed JSON on every route and socket. Afterwards each server must still answer as usual.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/clients.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "log/logger.hpp"
#include "net/connections.hpp"
#include "net/websocket.hpp"
#include "page/link_record.hpp"
#include "proxy/quest.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_tcode/server.hpp"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// A blocking raw TCP connection to 127.0.0.1, for bytes no well-behaved client would send.
class Raw {
public:
    explicit Raw(std::uint16_t port) : socket_(io_), host_("127.0.0.1:" + std::to_string(port)) {
        socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        timeval tv{2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const std::string& bytes) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    }
    // Completes a WebSocket handshake on the target; the answer's status line.
    std::string upgrade(const std::string& target) {
        send("GET " + target + " HTTP/1.1\r\nHost: " + host_ +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        boost::asio::read_until(socket_, buf, "\r\n\r\n", ec);
        std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
        return head.substr(0, head.find("\r\n"));
    }
    // The status line of the next HTTP answer ("" when none comes within the time-out).
    std::string status_line() {
        boost::asio::streambuf buf;
        boost::system::error_code ec;
        boost::asio::read_until(socket_, buf, "\r\n", ec);
        std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
        return head.substr(0, head.find("\r\n"));
    }
    // Reads until the peer closes or the 2 s receive time-out passes; true when it closed.
    bool drained_to_close() {
        std::array<char, 4096> chunk{};
        for (;;) {
            boost::system::error_code ec;
            socket_.read_some(boost::asio::buffer(chunk), ec);
            if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
            if (ec) return false;
        }
    }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    std::string host_;
};

// A literal with NUL bytes in it, whole.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// A client frame, masked with a zero key unless `masked` is false.
std::string frame(std::uint8_t first, const std::string& payload, bool masked = true) {
    std::string out;
    out += static_cast<char>(first);
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | payload.size());
    } else {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    if (masked) out += std::string(4, '\0');
    return out + payload;
}

// Malformed WebSocket traffic, each on a fresh upgraded connection that the server must end.
const std::vector<std::pair<std::string, std::string>>& bad_frames() {
    static const std::vector<std::pair<std::string, std::string>> cases = {
        {"unmasked client frame", frame(0x81, "[]", false)},
        {"reserved opcode", frame(0x83, "x")},
        {"reserved bits", frame(0xF1, "x")},
        {"ill-formed UTF-8 text", frame(0x81, "\xff\xfe")},
        {"fragmented control frame", frame(0x09, "p")},
        {"control frame over 125 bytes", frame(0x89, std::string(126, 'p')).substr(0, 8) + std::string(126, 'p')},
        {"continuation with nothing to continue", frame(0x80, "x")},
        {"64-bit length of 2^63", bytes("\x81\xff\x80\0\0\0\0\0\0\0\0\0\0\0")},
        {"close with a 1-byte payload", frame(0x88, "x")},
        {"truncated header", std::string("\x81", 1)},
    };
    return cases;
}

// Non-JSON and wrongly typed JSON bodies.
const std::vector<std::string>& bad_bodies() {
    static const std::vector<std::string> bodies = {
        "",
        "not json",
        "{",
        "[]",
        "null",
        "5",
        "\"text\"",
        "{\"a\":1}",
        "\xff\xfe{}",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        R"({"enabled":"yes","minutes":"10","command":5,"action":[],"port":{},"path":1,"data":null,"v":"x"})",
        R"({"command":"Function","action":"Vibrate:-99999999999999999999999","timeSec":"x","apiVer":1e400})",
        R"({"command":"Pattern","rule":5,"strength":[1,2]})",
        R"({"type":"Setup","actions":[{"ts":"0","pos":1},{"ts":1}]})",
        R"({"type":"Play","startTime":-1e30,"offsetTime":"x"})",
        R"({"command":"GetToys","toy":{"x":1}})",
        R"({"command":"PatternV2","type":"Setup","actions":{"ts":0}})",
        R"({"mode":-1,"velocity":1e308,"min":-1e308,"max":"x","serverTime":[],"offset":{}})",
        R"({"mode":18446744073709551616,"velocity":-0.0,"min":100.5,"max":-5})",
    };
    return bodies;
}

// Wrongly typed messages from the page on "/game-link". (A server's enable message with a port of
// the wrong type means its fixed default port, which tests leave alone.)
const std::vector<std::string>& bad_page_messages() {
    static const std::vector<std::string> messages = {
        "not json",
        "[]",
        "null",
        "{}",
        R"({"type":5})",
        R"({"type":"toy-added"})",
        R"({"type":"toy-added","backend_key":5,"descriptor":"x"})",
        R"({"type":"toy-added","backend_key":"k1","descriptor":{"name":5,"features":"x","messages":[1,2]}})",
        R"({"type":"toy-added","backend_key":"k2","descriptor":[null,{"a":[]}]})",
        R"({"type":"toy-removed","backend_key":[]})",
        R"({"type":"toy-removed","backend_key":"never-added"})",
        std::string(1000, '['),
    };
    return messages;
}

// Wrongly typed envelopes from a game on the Buttplug port.
const std::vector<std::string>& bad_game_frames() {
    static const std::vector<std::string> frames = {
        "not json",
        "{}",
        "[5, null, \"x\", []]",
        R"([{"RequestServerInfo":5}])",
        R"([{"RequestServerInfo":{"Id":"1","MessageVersion":-3,"ClientName":7}}])",
        R"([{"Ping":{"Id":-1}},{"Ping":{"Id":1e300}},{"Ping":[]}])",
        R"([{"VibrateCmd":{"Id":2,"DeviceIndex":"x","Speeds":"fast"}}])",
        R"([{"LinearCmd":{"Id":3,"DeviceIndex":99,"Vectors":[{"Index":0}]}}])",
        R"([{"RequestDeviceList":{"Id":4}},{"RequestDeviceList":{"Id":4},"Ping":{"Id":5}}])",
        R"([{"RawWriteCmd":{"Id":6}},{"Unknown":{"Id":7}},{"":{}}])",
        std::string(1000, '['),
    };
    return frames;
}

// A WebSocket of the helper: which one, its port and the target of its upgrade.
struct Socket {
    std::string name;
    std::uint16_t port;
    std::string target;
};

class BadInput : public ::testing::Test {
public:
    void SetUp() override {
        proxy = fakes::start_proxy(&dir);
        ASSERT_NO_FATAL_FAILURE(connect_page_and_enable());
    }

    // The page owns the game servers: a link that ends stops them, so a new page starts them again.
    void connect_page_and_enable() {
        page = fakes::connect_page(proxy.bridge, proxy.token);
        page->send(R"({"type":"enable","port":0})");
        auto reply = page->next_json();
        ASSERT_EQ(reply["listening"], true) << reply;
        buttplug = proxy_buttplug::testing::listening_port();
        ASSERT_NE(buttplug, 0);
        page->send(R"({"type":"handy-emu-enable","port":0})");
        reply = page->next_json();
        ASSERT_EQ(reply["listening"], true) << reply;
        handy = proxy_handy_emu::testing::listening_port().value_or(0);
        ASSERT_NE(handy, 0);
        page->send(R"({"type":"tcode-enable","port":0})");
        do reply = page->next_json();  // a start sends the T-Code stop first
        while (reply.value("type", "") != "tcode-status");
        ASSERT_EQ(reply["listening"], true) << reply;
        tcode = proxy_tcode::testing::bound_port().value_or(0);
        ASSERT_NE(tcode, 0);
    }

    // Waits until the page link has handled everything sent before: a message with a known reply
    // (starting the Buttplug server on the port it runs on leaves it alone).
    void page_sync() {
        page->send(R"({"type":"enable","port":)" + std::to_string(buttplug) + "}");
        for (int i = 0; i < 100; ++i) {
            auto m = page->next(5s);
            if (!m) break;
            if (json::parse(*m, nullptr, false).value("type", "") == "server-status") return;
        }
        ADD_FAILURE() << "the page link no longer answers";
    }

    // Every server still does its ordinary work.
    void expect_all_answer() {
        page_sync();
        auto health = fakes::http_request(proxy.bridge, "GET", "/healthz", proxy.auth());
        EXPECT_EQ(health.status, 200u) << health.body;
        EXPECT_EQ(json::parse(health.body, nullptr, false).value("service", ""), "sorvalinth-helper");

        auto toys = fakes::http_request(proxy.emulator, "GET", "/GetToys");
        EXPECT_EQ(toys.status, 200u) << toys.body;

        auto connected = fakes::http_request(handy, "GET", "/api/v2/connected");
        EXPECT_EQ(connected.status, 200u) << connected.body;
        auto velocity = fakes::http_request(handy, "PUT", "/api/v2/hamp/velocity",
                                            {{"content-type", "application/json"}}, R"({"velocity":40})");
        EXPECT_EQ(velocity.status, 200u) << velocity.body;
        auto read_back = fakes::http_request(handy, "GET", "/api/v2/hamp/velocity");
        EXPECT_EQ(json::parse(read_back.body, nullptr, false).value("velocity", -1), 40) << read_back.body;

        auto game = fakes::connect_game(buttplug, 3);
        game->send(R"([{"Ping":{"Id":42}}])");
        auto ok = game->next_json();
        EXPECT_EQ(ok, json::parse(R"([{"Ok":{"Id":42}}])"));

        // A game command still reaches the page, exactly as sent.
        game->send(R"([{"VibrateCmd":{"Id":43,"DeviceIndex":0,"Speeds":[{"Index":0,"Speed":0.25}]}}])");
        bool seen = false;
        for (int i = 0; i < 50 && !seen; ++i) {
            auto m = page->next(2s);
            if (!m) break;
            auto v = json::parse(*m, nullptr, false);
            seen = v.value("type", "") == "buttplug-cmd" && v.value("cmd", "") == "VibrateCmd" &&
                   v["data"].value("Id", 0) == 43;
        }
        EXPECT_TRUE(seen) << "the page never got the game's VibrateCmd";
        game->close();

        // A T-Code player's position still reaches the page. Sent again until it does: a player of
        // an earlier test step that disconnects late stops everything, pending positions included.
        Raw player(tcode);
        seen = false;
        for (int i = 0; i < 50 && !seen; ++i) {
            player.send("L0425I100\n");
            while (!seen) {
                auto m = page->next(100ms);
                if (!m) break;
                auto v = json::parse(*m, nullptr, false);
                seen = v.value("type", "") == "tcode-cmd" && v.value("axis", "") == "L0" && v.value("dur_ms", 0) == 100;
            }
        }
        EXPECT_TRUE(seen) << "the page never got the T-Code position";
    }

    sorv_test::TempDir dir;
    fakes::RunningProxy proxy;
    std::unique_ptr<fakes::WsPeer> page;
    std::uint16_t buttplug = 0;
    std::uint16_t handy = 0;
    std::uint16_t tcode = 0;
};

}  // namespace

TEST_F(BadInput, MalformedHttpIsRefusedAndTheServersGoOn) {
    const std::string big(70 * 1024, 'a');
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"garbage request line", "GARBAGE\r\n\r\n"},
        {"no version", "GET /healthz\r\n\r\n"},
        {"unknown version", "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n"},
        {"control bytes in target", std::string("GET /\x01\x7f HTTP/1.1\r\nHost: x\r\n\r\n")},
        {"NUL in header", bytes("GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n")},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
        {"many headers", "GET / HTTP/1.1\r\n" +
                             [] {
                                 std::string h;
                                 for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
                                 return h;
                             }() +
                             "\r\n"},
        {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
        {"two content lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"content length past 2^64", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"truncated body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
    };
    for (std::uint16_t port : {proxy.bridge, proxy.emulator, handy}) {
        for (auto [name, bytes] : requests) {
            // The listener's own name, so the bridge takes these past its host check.
            if (auto at = bytes.find("Host: x\r"); at != std::string::npos)
                bytes.replace(at, 7, "Host: 127.0.0.1:" + std::to_string(port));
            const std::string answer = fakes::raw_exchange(port, bytes, 500ms);
            // Either a 4xx answer or a closed connection; never a 5xx, never a hang past the wait.
            EXPECT_EQ(answer.find("HTTP/1.1 5"), std::string::npos) << name << " on " << port << ": " << answer;
        }
    }
    expect_all_answer();
}

TEST_F(BadInput, BodiesOverTheLimitsAreRefused) {
    const std::string five_mib(5 * 1024 * 1024, '{');
    auto emu =
        fakes::http_request(proxy.emulator, "POST", "/command", {{"content-type", "application/json"}}, five_mib);
    EXPECT_GE(emu.status, 400u);
    EXPECT_LT(emu.status, 500u);
    auto headers = proxy.auth();
    headers.emplace_back("content-type", "application/json");
    const std::string three_mib(3 * 1024 * 1024, ' ');
    for (const char* path : {"/lan-mode", "/debug-logging", "/log", "/tcode/write"}) {
        auto r = fakes::http_request(proxy.bridge, "POST", path, headers, three_mib);
        EXPECT_EQ(r.status, 413u) << path << ": " << r.body;
    }
    expect_all_answer();
}

// The page's own log lines of the largest size "/log" takes, plain and of characters that JSON
// escapes six-fold: the status window's poll of "/debug-log" stays small.
TEST_F(BadInput, LargestPageLogLinesLeaveTheDebugLogSmall) {
    const std::size_t body_size = 2 * 1024 * 1024;
    std::size_t posted = 0;
    for (const char fill : {'x', '\x01'}) {
        const std::string body(body_size, fill);
        for (int i = 0; i < 10; ++i, ++posted)
            ASSERT_EQ(fakes::http_request(proxy.bridge, "POST", "/log", proxy.auth(), body).status, 204u);
    }
    auto res = fakes::http_request(proxy.bridge, "GET", "/debug-log", proxy.auth());
    ASSERT_EQ(res.status, 200u);
    // Each page line at most its limit, its marker and its time stamp; six bytes a character at worst.
    const std::size_t line_max = logger::RING_MESSAGE_LIMIT + 64;
    EXPECT_LE(res.body.size(), posted * 6 * line_max + 300 * 1024) << res.body.size();
    const json answer = json::parse(res.body);
    std::size_t page_lines = 0;
    for (const auto& line : answer.at("lines")) {
        const std::string text = line.get<std::string>();
        if (text.find("] [browser] ") == std::string::npos) continue;
        ++page_lines;
        EXPECT_LE(text.size(), line_max);
    }
    EXPECT_EQ(page_lines, posted);
    expect_all_answer();
}

TEST_F(BadInput, SlowSendersHoldUpNobodyElse) {
    // Three connections each with half a request; the servers answer others meanwhile.
    std::vector<std::unique_ptr<Raw>> slow;
    for (std::uint16_t port : {proxy.bridge, proxy.emulator, handy}) {
        slow.push_back(std::make_unique<Raw>(port));
        slow.back()->send("POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Le");
    }
    expect_all_answer();
    // The slow requests complete a byte at a time and are answered too.
    const std::string rest = "ngth: 2\r\nContent-Type: application/json\r\n\r\n{}";
    for (char c : rest) {
        for (auto& s : slow) s->send(std::string(1, c));
        std::this_thread::sleep_for(1ms);
    }
    for (auto& s : slow) {
        const std::string status = s->status_line();
        EXPECT_EQ(status.rfind("HTTP/1.1 ", 0), 0u) << status;
        EXPECT_LT(status, "HTTP/1.1 5") << status;
    }
    expect_all_answer();
}

TEST_F(BadInput, EveryRouteTakesNonJsonAndWronglyTypedJson) {
    struct Route {
        std::uint16_t port;
        std::string method;
        std::string path;
        bool bridge;
    };
    const std::vector<Route> routes = {
        {proxy.bridge, "POST", "/lan-mode", true},
        {proxy.bridge, "POST", "/debug-logging", true},
        {proxy.bridge, "POST", "/log", true},
        {proxy.bridge, "POST", "/tcode/connect", true},
        {proxy.bridge, "POST", "/tcode/disconnect", true},
        {proxy.bridge, "POST", "/tcode/write", true},
        {proxy.bridge, "POST", "/", true},
        {proxy.emulator, "POST", "/", false},
        {proxy.emulator, "POST", "/command", false},
        {proxy.emulator, "POST", "/GetToys", false},
        {proxy.emulator, "POST", "/Function", false},
        {proxy.emulator, "POST", "/nowhere", false},
        {handy, "PUT", "/api/v2/mode", false},
        {handy, "PUT", "/api/v2/hamp/velocity", false},
        {handy, "PUT", "/api/v2/slide/min", false},
        {handy, "PUT", "/api/v2/slide/max", false},
        {handy, "PUT", "/api/v2/hstp/sync", false},
        {handy, "PUT", "/api/v2/hamp/start", false},
        {handy, "POST", "/api/v2/nowhere", false},
    };
    for (const auto& route : routes) {
        for (const auto& body : bad_bodies()) {
            for (const char* type : {"application/json", "text/plain"}) {
                fakes::HeaderList headers = route.bridge ? proxy.auth() : fakes::HeaderList{};
                headers.emplace_back("content-type", type);
                auto r = fakes::http_request(route.port, route.method, route.path, headers, body);
                EXPECT_NE(r.status, 0u) << route.path << " gave no answer to " << body;
                EXPECT_LT(r.status, 500u) << route.path << " " << body << ": " << r.body;
            }
        }
    }
    // The query readers of the GET routes.
    const std::vector<std::string> queries = {"v=x",
                                              "v=-1",
                                              "v=99999999999999999999999",
                                              "V=%zz",
                                              "v=%00",
                                              "ip=%ff%",
                                              "minutes=-1&enabled",
                                              "&&&==&",
                                              "t=" + std::string(4000, '%')};
    for (const auto& q : queries) {
        for (const char* path : {"/Vibrate", "/Rotate", "/Pump", "/Stop", "/Function", "/Preset", "/GetToysName"}) {
            auto r = fakes::http_request(proxy.emulator, "GET", std::string(path) + "?" + q);
            EXPECT_NE(r.status, 0u) << path << "?" << q;
            EXPECT_LT(r.status, 500u) << path << "?" << q << ": " << r.body;
        }
        for (const char* path : {"/tcode/write", "/lovense-poll", "/localip", "/debug-log", "/pair"}) {
            auto r = fakes::http_request(proxy.bridge, "GET", std::string(path) + "?" + q, proxy.auth());
            EXPECT_NE(r.status, 0u) << path << "?" << q;
            EXPECT_LT(r.status, 500u) << path << "?" << q << ": " << r.body;
        }
    }
    expect_all_answer();
}

TEST_F(BadInput, JsonNestedFarPastTheLimitOrWithBytesAfterANulIsMalformedEverywhere) {
    // 100,000 levels: far past the JSON reader's limit, deep enough to exhaust a stack that a
    // recursive copy, comparison or write of the value would need.
    constexpr std::size_t kDeep = 100000;
    const std::string nested_objects = [] {
        std::string s;
        for (std::size_t i = 0; i < kDeep; ++i) s += "{\"a\":";
        return s + "1" + std::string(kDeep, '}');
    }();
    // Each of these would do something if read as its beginning: every key a route reads.
    const std::string keys = R"("enabled":true,"minutes":5,"port":"/dev/null","deviceId":"/dev/null","command":"L0",)"
                             R"("action":"Vibrate:20","mode":"DEEP","velocity":90,"min":90,"max":91)";
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"arrays", std::string(kDeep, '[') + std::string(kDeep, ']')},
        {"objects", nested_objects},
        {"unclosed", std::string(kDeep, '[')},
        {"keys, then arrays", "{" + keys + ",\"x\":" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}"},
        {"keys, a NUL, more", "{" + keys + "}" + std::string(1, '\0') + "{\"x\":1}"},
    };

    struct Route {
        std::uint16_t port;
        std::string method;
        std::string path;
        bool bridge;
        unsigned status;
        std::string body;  // the answer's beginning
    };
    const std::string json_400 = "Failed to parse the request body as JSON: ";
    const std::string lovense_ok = R"({"code":200,"type":"OK"})";
    const std::vector<Route> routes = {
        {proxy.bridge, "POST", "/lan-mode", true, 400, json_400},
        {proxy.bridge, "POST", "/debug-logging", true, 400, json_400},
        {proxy.bridge, "POST", "/tcode/connect", true, 400, json_400},
        {proxy.bridge, "POST", "/tcode/disconnect", true, 400, json_400},
        {proxy.bridge, "POST", "/tcode/write", true, 400, json_400},
        {proxy.bridge, "POST", "/log", true, 204, ""},
        {proxy.emulator, "POST", "/", false, 200, lovense_ok},
        {proxy.emulator, "POST", "/command", false, 200, lovense_ok},
        {proxy.emulator, "POST", "/GetToys", false, 200, lovense_ok},
        {proxy.emulator, "POST", "/Function", false, 200, lovense_ok},
        {handy, "PUT", "/api/v2/mode", false, 200, R"({"result":0})"},
        {handy, "PUT", "/api/v2/hamp/velocity", false, 200, R"({"result":0})"},
        {handy, "PUT", "/api/v2/slide/min", false, 200, R"({"result":0})"},
        {handy, "PUT", "/api/v2/slide/max", false, 200, R"({"result":0})"},
        {handy, "PUT", "/api/v2/hstp/sync", false, 200, R"({"offset":0,"result":0,"time":)"},
    };
    (void)fakes::http_request(proxy.bridge, "GET", "/lovense-poll", proxy.auth());  // drains the queue

    for (const auto& route : routes) {
        for (const auto& [name, text] : texts) {
            fakes::HeaderList headers = route.bridge ? proxy.auth() : fakes::HeaderList{};
            headers.emplace_back("content-type", "application/json");
            auto r = fakes::http_request(route.port, route.method, route.path, headers, text);
            EXPECT_EQ(r.status, route.status) << route.path << ", " << name << ": " << r.body.substr(0, 200);
            EXPECT_EQ(r.body.rfind(route.body, 0), 0u) << route.path << ", " << name << ": " << r.body.substr(0, 200);
        }
    }
    // Nothing of the texts was taken: no setting, no level.
    EXPECT_FALSE(config::lan_mode());
    EXPECT_FALSE(config::debug_logging_active());
    // The Handy emulator takes a body that is not JSON as an empty object: the defaults, not the
    // values of the keys above.
    std::string handy_state;
    for (const char* path : {"/api/v2/mode", "/api/v2/slide/min", "/api/v2/slide/max", "/api/v2/hamp/velocity"})
        handy_state += fakes::http_request(handy, "GET", path).body;
    EXPECT_EQ(handy_state,
              R"({"mode":"HAMP","result":0}{"min":0,"result":0}{"max":100,"result":0}{"result":0,"velocity":0})");
    EXPECT_EQ(fakes::http_request(proxy.bridge, "GET", "/lovense-poll", proxy.auth()).body, R"({"commands":[]})");

    // The same texts as page frames on "/game-link" and as game frames on the Buttplug port: dropped
    // without a reply, and both connections go on.
    page_sync();  // the first one moves the server to the port it runs on; games connect after it
    auto game = fakes::connect_game(buttplug, 3);
    game->send(R"([{"RequestDeviceList":{"Id":3}}])");
    const auto devices_before = game->next(5s);
    ASSERT_TRUE(devices_before);
    for (const auto& [name, text] : texts) {
        page->send(text);
        page->send(R"({"type":"toy-added","backend_key":"deep","descriptor":)" + text + "}");
    }
    page_sync();
    for (const auto& [name, text] : texts) {
        // A game's message is at most 256 KiB: a longer one closes its connection (see
        // OversizedUnfinishedAndUnreadMessagesOnEveryWebSocket), which is not what this tries.
        if (text.size() + 32 > 256 * 1024) continue;
        game->send(text);
        game->send(R"([{"Ping":{"Id":1}},)" + text + "]");
        game->send(R"([{"Ping":{"Id":2}}])" + std::string(1, '\0') + text);
    }
    game->send(R"([{"RequestDeviceList":{"Id":3}}])");
    // No device came from a dropped page frame, and no game frame had a reply.
    EXPECT_EQ(game->next(5s), devices_before);
    game->close();
    expect_all_answer();
}

TEST_F(BadInput, MalformedWebSocketFramesEndOnlyTheirOwnConnection) {
    const std::vector<Socket> sockets = {
        {"buttplug", buttplug, "/"},
        // A second page link replaces the first; the test's own page reconnects afterwards.
        {"game-link", proxy.bridge, "/game-link?token=" + proxy.token},
    };
    auto links = [] {
        auto& link = page::LINK();
        std::lock_guard lock(link.mutex);
        return link.state.generation;
    };
    const auto links_before = links();
    for (const auto& s : sockets) {
        for (const auto& [name, bytes] : bad_frames()) {
            Raw raw(s.port);
            const std::string status = raw.upgrade(s.target);
            ASSERT_EQ(status, "HTTP/1.1 101 Switching Protocols") << s.name;
            raw.send(bytes);
            if (name != "truncated header") {
                EXPECT_TRUE(raw.drained_to_close()) << s.name << ": " << name << " left the connection open";
            }
        }
    }
    // Every link above has taken its number before the test's page connects again, so that the
    // page's link is the newest one, not replaced by a late one of the above.
    EXPECT_TRUE(fakes::eventually([&] { return links() >= links_before + bad_frames().size(); }));
    ASSERT_NO_FATAL_FAILURE(connect_page_and_enable());
    expect_all_answer();
}

TEST_F(BadInput, TCodePlayersSendingGarbage) {
    const std::vector<std::string> streams = {
        bytes("\0\xff\xfe\x80\n\x01\x02\r\r\n"),
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        std::string(200 * 1024, 'L') + "0500\n",  // a line far over the limit, then ended
        std::string(100 * 1024, '9'),             // no end at all
        "L0\xc0\xafL0500 L1 999999 R0500I-1 V0500I99999999999 L05000000\n",
        [] {
            std::string many;
            for (int i = 0; i < 20000; ++i) many += "A" + std::to_string(i % 10) + "123 ";
            return many + "\n";
        }(),
    };
    for (const auto& bytes : streams) {
        Raw player(tcode);
        player.send(bytes);
    }
    expect_all_answer();
}

TEST_F(BadInput, WronglyTypedMessagesOnEverySocket) {
    for (const auto& m : bad_page_messages()) page->send(m);
    page->send_binary(std::string("\x00\xff", 2));
    page_sync();  // the devices registered above are announced before the game below connects

    auto game = fakes::connect_game(buttplug, 3);
    for (const auto& f : bad_game_frames()) game->send(f);
    game->send_binary("[{\"Ping\":{\"Id\":9}}]");
    // Each answered envelope gets its reply; the game's connection stays up through all of it.
    game->send(R"([{"Ping":{"Id":77}}])");
    bool got = false;
    for (int i = 0; i < 40 && !got; ++i) {
        auto m = game->next(2s);
        if (!m) break;
        got = *m == R"([{"Ok":{"Id":77}}])";
    }
    EXPECT_TRUE(got);
    game->close();

    // The Quest relay socket with a headset that sends garbage.
    boost::asio::io_context io;
    tcp::acceptor headset(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    proxy::testing::set_quest_port(headset.local_endpoint().port());
    for (const std::string& garbage :
         {bytes("\0\0\0\0"), bytes("\xff\xff\xff\xff"), bytes("\x03\0\0\0\xff\xfe\xfd"), bytes("\x10\0\0\0ab")}) {
        fakes::WsPeer quest(proxy.bridge, "/?ip=127.0.0.1&token=" + proxy.token);
        tcp::socket conn(io);
        headset.accept(conn);
        boost::asio::write(conn, boost::asio::buffer(garbage));
        quest.send("not json");
        quest.send_binary(std::string("\x01\x02", 2));
        conn.close();
        EXPECT_TRUE(fakes::eventually([&] { return quest.ended(); }, 5s));
    }
    expect_all_answer();
}

TEST_F(BadInput, IdleConnectionsFromOneHostFillOnlyThatHostsShare) {
    // Idle connections from one host (another loopback address) on every game port, past the
    // share of one address: the rest are closed at once, and every server serves the others.
    boost::asio::io_context io;
    std::vector<tcp::socket> idle;
    std::size_t closed_at_once = 0;
    for (std::uint16_t port : {proxy.emulator, buttplug, handy, tcode}) {
        for (std::size_t i = 0; i < net::GAME_LIMITS.per_peer + 20; ++i) {
            tcp::socket s(io);
            s.open(tcp::v4());
            s.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
            boost::system::error_code ec;
            s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
            ASSERT_FALSE(ec) << ec.message();
            idle.push_back(std::move(s));
        }
        // The last ones are past the share: the server closes them.
        for (std::size_t k = idle.size() - 10; k < idle.size(); ++k) {
            timeval tv{2, 0};
            ::setsockopt(idle[k].native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char c;
            boost::system::error_code ec;
            idle[k].read_some(boost::asio::buffer(&c, 1), ec);
            if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) ++closed_at_once;
        }
    }
    EXPECT_EQ(closed_at_once, 40u);
    expect_all_answer();
    EXPECT_TRUE(fakes::log_contains("refused a connection from 127.0.0.2:"));
}

TEST_F(BadInput, OversizedUnfinishedAndUnreadMessagesOnEveryWebSocket) {
    net::testing::set_message_time_limit(300ms);
    struct Reset {
        ~Reset() { net::testing::set_message_time_limit(0ms); }
    } reset;
    // A game that sends Pings and never reads the answers: what waits for it stays bounded.
    fakes::WsPeer stuck(buttplug, "/", 4096);
    stuck.pause_reading();
    std::string frame = "[";
    for (int i = 0; i < 4000; ++i) frame += std::string(i ? "," : "") + R"({"Ping":{"Id":1}})";
    for (int i = 0; i < 64; ++i) stuck.send(frame + "]");
    EXPECT_TRUE(fakes::eventually([] { return proxy_buttplug::testing::largest_game_backlog() >= 1024 * 1024; }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(proxy_buttplug::testing::largest_game_backlog(), 2u * 1024 * 1024);
        std::this_thread::sleep_for(10ms);
    }

    boost::asio::io_context io;
    tcp::acceptor headset(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));  // never accepts
    proxy::testing::set_quest_port(headset.local_endpoint().port());
    // Then a message too large or left unfinished on every WebSocket. (A page link that closes
    // stops the game servers; the test's page starts them again at the end.)
    const std::vector<Socket> sockets = {
        {"buttplug", buttplug, "/"},
        {"game-link", proxy.bridge, "/game-link?token=" + proxy.token},
        {"relay", proxy.bridge, "/?ip=127.0.0.1&token=" + proxy.token},
    };
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"a frame announcing 16 MiB", fakes::RawWs::frame(1, true, 16u * 1024 * 1024, std::string(64 * 1024, 'x'))},
        {"a frame announcing more than it carries", fakes::RawWs::frame(1, true, 200000, std::string(100000, 'y'))},
        {"fragments without a final one",
         fakes::RawWs::frame(1, false, 4, "[{\"P") + fakes::RawWs::frame(0, false, 3, "ing")},
    };
    for (const auto& s : sockets) {
        for (const auto& [what, bytes] : messages) {
            fakes::RawWs raw(s.port, s.target);
            raw.send(bytes);
            EXPECT_TRUE(raw.closed_within(5s)) << s.name << ": " << what << " left the connection open";
        }
    }

    ASSERT_NO_FATAL_FAILURE(connect_page_and_enable());
    expect_all_answer();
}

TEST_F(BadInput, OnePeerFloodingItsLinesCannotRotateTheLogAway) {
    // Requests as fast as a peer can send them on one keep-alive connection, to each HTTP server
    // that games use, and unsupported messages from one game: each asks for thousands of lines,
    // writes what its budget allows (a burst, then a rate: more the longer the flood lasts, so
    // the bound is taken from the flood's own time) and counts the rest. Read from the log file,
    // which keeps every line, where the ring keeps only the last 500.
    const auto pipelined = [](const std::string& one, int n, const std::string& last) {
        std::string all;
        for (int i = 0; i < n; ++i) all += one;
        return all + last;
    };
    // A log file of this test's own: the shared one is written by every test process at once.
    const sorv_test::OwnLogHome own_log;
    logger::write_line("[test] flood");  // the sink chooses its file in the new HOME
    const auto log_file = std::optional<std::filesystem::path>(own_log.log_file());
    ASSERT_TRUE(fakes::eventually([&] { return std::filesystem::exists(*log_file); }));
    const auto file_size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(*log_file, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    struct Flood {
        std::size_t kept = 0;        // the flood's own lines (those holding `mark`) written meanwhile
        std::size_t suppressed = 0;  // what the counting lines of `who` say was left out
        double seconds = 0;
    };
    // Runs a flood and reads what it left in the file once its last counting line is there.
    const auto flood = [&](const std::string& who, const std::string& mark, const std::function<void()>& send) {
        const auto from = file_size();
        const auto t0 = std::chrono::steady_clock::now();
        send();
        const std::regex count_line(who + ": (\\d+) more lines suppressed$");
        Flood f;
        const auto read = [&] {
            f = Flood{};
            std::ifstream in(*log_file);
            in.seekg(static_cast<std::streamoff>(from));
            std::string line;
            while (std::getline(in, line)) {
                std::smatch m;
                if (std::regex_search(line, m, count_line))
                    f.suppressed += std::stoul(m[1]);
                else if (line.find(mark) != std::string::npos)
                    ++f.kept;
            }
            return f.suppressed > 0;
        };
        EXPECT_TRUE(fakes::eventually(read, 10s)) << who << ": no counting line";
        std::this_thread::sleep_for(300ms);  // the connection's last counting line, at its end
        read();
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return f;
    };
    struct Case {
        const char* name;
        std::size_t burst;
        double per_second;
        std::size_t asked;  // lines the flood asks for, at the least
        Flood f;
    };
    std::vector<Case> cases;
    cases.push_back({"lovense", 100, 200, 2 * 3000,
                     flood("\\[lovense\\] connection from [0-9.:]+", "[lovense] GET /Vibrate v=3", [&] {
                         fakes::raw_exchange(
                             proxy.emulator,
                             pipelined("GET /Vibrate?v=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 3000,
                                       "GET /Stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
                             60s);
                     })});
    cases.push_back(
        {"handy", 100, 200, 3000, flood("\\[handy-emu\\] connection from [0-9.:]+", "[handy-emu] HAMP start", [&] {
             fakes::raw_exchange(handy,
                                 pipelined("PUT /api/v2/hamp/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                           "0\r\n\r\n",
                                           3000,
                                           "PUT /api/v2/hamp/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                           "0\r\nConnection: close\r\n\r\n"),
                                 60s);
         })});
    cases.push_back({"buttplug", 200, 20, 3000,
                     flood("\\[buttplug\\] game client \\d+", "[buttplug] unsupported message: NoSuchMessage", [&] {
                         auto game = fakes::connect_game(buttplug, 3);
                         std::string frame = "[";
                         for (int i = 0; i < 3000; ++i)
                             frame += std::string(i ? "," : "") + R"({"NoSuchMessage":{"Id":1}})";
                         game->send(frame + "]");
                         for (int i = 0; i < 3000; ++i) ASSERT_TRUE(game->next(30s)) << i;
                         game->close();
                     })});
    for (const auto& c : cases) {
        // At most the budget's lines, with some room.
        const double bound = static_cast<double>(c.burst) + c.per_second * c.f.seconds + 50;
        EXPECT_LT(static_cast<double>(c.f.kept), bound) << c.name << " over " << c.f.seconds << " s";
        EXPECT_GE(c.f.kept + c.f.suppressed, c.asked) << c.name << ": lines neither written nor counted";
        EXPECT_GT(c.f.kept, 0u) << c.name;
    }
    expect_all_answer();
}
