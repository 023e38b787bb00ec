// Start-up of the two servers and the rules of their route tables, through real sockets.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>

#include "config/config.hpp"
#include "fakes/proxy_fixture.hpp"
#include "log/logger.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "platform/local_address.hpp"
#include "proxy/server.hpp"

using namespace fakes;

namespace {
// Starts the runtime, runs proxy::run once on a fresh strand and blocks until its completion
// handler fires. The handler's exception pointer is ignored and only the returned optional is
// passed on. An empty result means the run ended without an error text, and a filled one carries
// the failure message.
std::optional<std::string> run_once() {
    net::start_runtime();
    std::promise<std::optional<std::string>> p;
    asio::co_spawn(net::new_strand(), proxy::run(),
                   [&](std::exception_ptr, std::optional<std::string> r) { p.set_value(std::move(r)); });
    // Blocks the test thread on the promise, so a run that never completes would hang the test
    // here rather than fail it.
    return p.get_future().get();
}

std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Keeps the text after the first "] " of each of the up to 500 most recent lines, so prefix
    // checks ignore the time stamp.
    for (auto& l : logger::recent(500)) out.push_back(l.substr(l.find("] ") + 2));
    return out;
}
}  // namespace

TEST(ServerStartup, WritesItsLinesInOrderAndServesBothListeners) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto m = messages();
    auto find = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < m.size(); ++i)
            if (m[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    int start = find("[helper] starting v0.2.20");
    int bridge = find("[helper] http bridge listening on 127.0.0.1:" + std::to_string(p.bridge));
    int emulator = find("[helper] lovense emulator listening on 127.0.0.1:" + std::to_string(p.emulator));
    int lan = find("[helper] LAN mode OFF, emulators are localhost-only");
    // Only the start line is asserted present; a missing later line still fails, because its -1
    // compares below any found index. For example, with start 0 and bridge -1, the check 0 < -1
    // fails.
    ASSERT_GE(start, 0);
    EXPECT_LT(start, bridge);
    EXPECT_LT(bridge, emulator);
    EXPECT_LT(emulator, lan);
    // The log lines alone do not prove a listener accepts connections, so both ports are also
    // dialled.
    EXPECT_TRUE(port_open(p.bridge));
    EXPECT_TRUE(port_open(p.emulator));
}

TEST(ServerStartup, LanModeBindsTheEmulatorOnAllInterfacesAndNamesTheLookedUpAddress) {
    sorv_test::TempDir dir;
    config::init(dir.path());
    config::set_lan_mode(true);
    platform::set_local_ipv4_lookup([] { return asio::ip::make_address_v4("127.0.0.37"); });
    auto p = start_proxy();
    EXPECT_TRUE(log_contains("[helper] lovense emulator listening on 0.0.0.0:"));
    EXPECT_TRUE(log_contains("[helper] LAN mode ON, VR games can reach 127.0.0.37:" + std::to_string(p.emulator)));
    // The bridge stays on loopback whatever the mode.
    EXPECT_TRUE(log_contains("[helper] http bridge listening on 127.0.0.1:"));
}

TEST(ServerStartup, LanLineFallsBackToLoopbackWhenTheLookupFails) {
    config::set_lan_mode(true);
    platform::set_local_ipv4_lookup([] { return std::optional<asio::ip::address_v4>(); });
    auto p = start_proxy();
    EXPECT_TRUE(log_contains("[helper] LAN mode ON, VR games can reach 127.0.0.1:" + std::to_string(p.emulator)));
}

TEST(ServerStartup, TakenBridgePortEndsTheTaskBeforeAnythingServes) {
    // Binding port 0 lets the OS pick a free port. Keeping `taken` alive holds that port, so the
    // proxy's own bind of it must fail.
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    // The pair is bridge then emulator, as the next test's swap shows; 0 leaves the emulator's
    // port to the OS.
    proxy::ports() = {taken.local_endpoint().port(), 0};
    auto err = run_once();
    ASSERT_TRUE(err);
    // This test checks the failure by its OS error code; the next test checks the same kind of
    // failure by its message text.
    EXPECT_NE(err->find("(os error 98)"), std::string::npos) << *err;
    EXPECT_TRUE(log_contains("[helper] starting v0.2.20"));
    // The start line is written, but no listening line is, so the run fails before the bridge
    // reports itself.
    EXPECT_FALSE(log_contains("[helper] http bridge listening"));
    EXPECT_FALSE(log_contains("[helper] lovense emulator listening"));
}

TEST(ServerStartup, TakenEmulatorPortClosesTheBridgeAgain) {
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    proxy::ports() = {0, taken.local_endpoint().port()};
    auto err = run_once();
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("Address already in use"), std::string::npos) << *err;
    // A non-zero bridge port shows that the bridge was bound before the emulator failed. The
    // emulator port of 0 and serving false show that nothing was served. The closed port checked
    // below shows that the failure path released the bridge's socket.
    const auto bound = proxy::testing::bound();
    ASSERT_NE(bound.bridge, 0);
    EXPECT_EQ(bound.emulator, 0);
    EXPECT_FALSE(bound.serving);
    EXPECT_TRUE(log_contains("[helper] http bridge listening on 127.0.0.1:" + std::to_string(bound.bridge)));
    EXPECT_FALSE(port_open(bound.bridge));
}

TEST(RouteTables, MethodAndPathRules) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    struct Case {
        bool bridge;
        const char* method;
        const char* target;
        unsigned status;
    } cases[] = {
        {true, "GET", "/log", 405},      {true, "POST", "/healthz", 405},  {true, "GET", "/no-such-route", 404},
        {true, "GET", "/healthz/", 404}, {false, "POST", "/Vibrate", 405}, {false, "PUT", "/command", 405},
    };
    for (const auto& c : cases) {
        auto res = http_request(c.bridge ? p.bridge : p.emulator, c.method, c.target, p.auth());
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        // These routing refusals carry no body at all.
        EXPECT_EQ(res.body, "") << c.method << " " << c.target;
    }
}

TEST(RouteTables, OptionsIsAnsweredByCorsOnBothListeners) {
    auto p = start_proxy();
    // This preflight sends no token, yet both listeners answer 200, so OPTIONS is handled before
    // any token check.
    auto emu = http_request(p.emulator, "OPTIONS", "/command", {{"origin", "http://game.test"}});
    EXPECT_EQ(emu.status, 200u);
    EXPECT_EQ(emu.header("access-control-allow-origin"), "*");
    EXPECT_EQ(emu.header("access-control-allow-headers"), "*");
    EXPECT_EQ(emu.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_FALSE(emu.has("access-control-max-age"));

    auto bridge = http_request(p.bridge, "OPTIONS", "/log", {{"origin", "http://evil.test"}});
    EXPECT_EQ(bridge.status, 200u);
    EXPECT_EQ(bridge.body, "");
    // The bridge never echoes a foreign origin: it gives no allow-origin header, a fixed header
    // list, and a max-age of 600.
    EXPECT_FALSE(bridge.has("access-control-allow-origin"));
    EXPECT_EQ(bridge.header("access-control-allow-headers"), "authorization,content-type");
    EXPECT_EQ(bridge.header("access-control-max-age"), "600");
}

TEST(RouteTables, GameLinkRefusesARequestThatIsNoUpgrade) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    // A plain GET with a valid token gets 400, and the absent upgrade log line shows the refusal
    // happens before an upgrade is logged.
    auto res = http_request(p.bridge, "GET", "/game-link", p.auth());
    EXPECT_EQ(res.status, 400u);
    EXPECT_FALSE(log_contains("[game-link] browser ws upgrade from"));
}

TEST(RouteTables, BadInputNeverTakesAServerDown) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    for (auto port : {p.bridge, p.emulator}) {
        // Only the status line's first 12 bytes are compared, so the reason phrase is free. The
        // request with a 100000-byte header must be refused with 431.
        EXPECT_EQ(raw_exchange(port, "NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
        EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n").substr(0, 12),
                  "HTTP/1.1 431");
        // This sends a 5 MiB body (5 << 20 = 5,242,880 bytes). On the emulator /log may not exist
        // at all, so any status of 400 or above passes.
        auto big =
            http_request(port, "POST", "/log", {{"content-type", "application/json"}}, std::string(5 << 20, 'x'));
        EXPECT_GE(big.status, 400u);
        // A malformed percent-escape in the query only needs some HTTP/1.1 answer, whatever its
        // status code.
        EXPECT_EQ(raw_exchange(port, "GET /healthz?%%%=& HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nConnection: close\r\n\r\n")
                      .substr(0, 9),
                  "HTTP/1.1 ");
        // After every bad exchange the listener must still accept connections.
        EXPECT_TRUE(port_open(port));
    }
}
