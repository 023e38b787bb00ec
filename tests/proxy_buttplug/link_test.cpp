// The browser link on "/game-link": dispatch, status replies, ordering and the newest-link rule,
// through a real bridge with a WebSocket client as the page.
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "fakes/page_link.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "log/logger.hpp"
#include "net/server.hpp"
#include "page/link_record.hpp"
#include "page/sink.hpp"
#include "proxy_buttplug/link.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_handy_emu/state.hpp"
#include "proxy_tcode/server.hpp"

using namespace fakes;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class BrowserLink : public ::testing::Test {
protected:
    void SetUp() override { proxy = start_proxy(&dir); }

    std::unique_ptr<WsPeer> page() {
        auto p = connect_page(proxy.bridge, proxy.token);
        return p;
    }
    // Connects a page and waits until it is current (its connect line is written).
    std::unique_ptr<WsPeer> current_page(int bridge_number) {
        auto p = page();
        EXPECT_TRUE(eventually([&] {
            return log_contains("[buttplug] browser /game-link connected (bridge " + std::to_string(bridge_number) +
                                ")");
        }));
        return p;
    }

    static std::size_t device_count() {
        auto& s = proxy_buttplug::STATE();
        std::lock_guard lock(s.mutex);
        return s.state.devices.size();
    }
    static std::optional<json> device(std::uint32_t index) {
        auto& s = proxy_buttplug::STATE();
        std::lock_guard lock(s.mutex);
        auto it = s.state.devices.find(index);
        if (it == s.state.devices.end()) return std::nullopt;
        return it->second.descriptor;
    }
    static bool has_device(const std::string& backend_key) {
        auto& s = proxy_buttplug::STATE();
        std::lock_guard lock(s.mutex);
        for (const auto& [index, entry] : s.state.devices)
            if (entry.backend_key == backend_key) return true;
        return false;
    }

    sorv_test::TempDir dir;
    RunningProxy proxy;
};

const json STOP_ALL = {{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}};

json disabled(const char* type) { return {{"listening", false}, {"port", 0}, {"type", type}}; }

}  // namespace

TEST(BrowserLinkPortRule, LowSixteenBitsOfANonNegativeIntegerElseTheDefault) {
    struct Case {
        const char* message;
        std::uint16_t port;
    };
    const Case cases[] = {
        {R"({"port":12345})", 12345},
        {R"({"port":70000})", 4464},
        {R"({"port":65536})", 0},
        {R"({"port":0})", 0},
        {R"({"port":18446744073709551615})", 65535},
        {R"({"port":18446744073709551616})", 999},  // beyond 64 bits
        {R"({"port":-1})", 999},
        {R"({"port":8090.0})", 999},
        {R"({"port":8e3})", 999},
        {R"({"port":"12345"})", 999},
        {R"({"port":null})", 999},
        {R"({"port":true})", 999},
        {R"({"port":[1]})", 999},
        {R"({"port":{}})", 999},
        {R"({})", 999},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_buttplug::requested_port(json::parse(c.message), 999), c.port) << c.message;
}

TEST_F(BrowserLink, EnableStartsTheServerAndRepeatingItRestartsNothing) {
    auto p = current_page(1);
    p->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(p->next(), R"({"error":null,"listening":true,"port":0,"type":"server-status"})");
    EXPECT_TRUE(log_contains("[buttplug] server listening on 127.0.0.1:0"));
    const auto port = proxy_buttplug::testing::listening_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port_open(port));

    p->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(p->next(), R"({"error":null,"listening":true,"port":0,"type":"server-status"})");
    EXPECT_EQ(log_count("[buttplug] server listening on"), 1u);
    EXPECT_EQ(log_count("[buttplug] server stopped"), 0u);
    EXPECT_EQ(proxy_buttplug::testing::listening_port(), port);
}

TEST_F(BrowserLink, EnableOnATakenPortReportsTheBindFailure) {
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto port = taken.local_endpoint().port();
    auto p = current_page(1);
    p->send(json{{"type", "enable"}, {"port", port}}.dump());
    auto reply = p->next_json();
    EXPECT_EQ(reply["listening"], false);
    EXPECT_EQ(reply["port"], port);
    EXPECT_EQ(reply["type"], "server-status");
    const std::string error = reply["error"];
    EXPECT_EQ(error.rfind("port_in_use: ", 0), 0u) << error;
    EXPECT_NE(error.find("(os error 98)"), std::string::npos) << error;
    EXPECT_TRUE(log_contains("[buttplug] bind :" + std::to_string(port) + " failed: " + error.substr(13)));
    EXPECT_EQ(proxy_buttplug::testing::listening_port(), 0);
}

TEST_F(BrowserLink, DisableAnswersTheDisableFormAndTheStopComesFirst) {
    auto p = current_page(1);
    // Nothing running: only the reply.
    p->send(R"({"type":"disable"})");
    EXPECT_EQ(p->next_json(), disabled("server-status"));
    EXPECT_EQ(log_count("[buttplug] server stopped"), 0u);

    p->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(p->next_json()["listening"], true);
    const auto port = proxy_buttplug::testing::listening_port();
    p->send(R"({"type":"disable"})");
    EXPECT_EQ(p->next_json(), STOP_ALL);
    EXPECT_EQ(p->next_json(), disabled("server-status"));
    EXPECT_TRUE(log_contains("[buttplug] server stopped"));
    // The listener is closed by the time the reply is sent.
    EXPECT_FALSE(port_open(port));
    EXPECT_TRUE(p->quiet_for(100ms));
}

TEST_F(BrowserLink, EnableOnAnotherPortStopsTheRunningServerFirst) {
    auto p = current_page(1);
    p->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(p->next_json()["listening"], true);
    const auto first = proxy_buttplug::testing::listening_port();
    auto spare = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto second = spare.local_endpoint().port();
    spare.close();
    p->send(json{{"type", "enable"}, {"port", second}}.dump());
    EXPECT_EQ(p->next_json(), STOP_ALL);
    EXPECT_EQ(p->next_json(),
              (json{{"error", nullptr}, {"listening", true}, {"port", second}, {"type", "server-status"}}));
    EXPECT_FALSE(port_open(first));
    EXPECT_TRUE(port_open(second));
}

TEST_F(BrowserLink, HandyAndTCodeRowsAnswerTheirStatusForms) {
    auto p = current_page(1);
    for (const char* kind : {"handy-emu", "tcode"}) {
        const std::string status = std::string(kind) + "-status";
        p->send(json{{"type", std::string(kind) + "-enable"}, {"port", 0}}.dump());
        // The start's own stop (the T-Code server always sends one) comes before the reply.
        json reply;
        do reply = p->next_json();
        while (reply.value("type", "") != status);
        // Whatever the server's own operation reports, the form is the enable form.
        EXPECT_EQ(reply["type"], status);
        EXPECT_EQ(reply["port"], 0);
        ASSERT_TRUE(reply.contains("error"));
        EXPECT_EQ(reply["listening"], reply["error"].is_null()) << reply;
        p->send(json{{"type", std::string(kind) + "-disable"}}.dump());
        // A stop message of the server itself may come first; the reply closes the exchange.
        json last;
        do last = p->next_json();
        while (last.value("type", "") != status);
        EXPECT_EQ(last, disabled(status.c_str()));
    }
}

TEST_F(BrowserLink, UnknownAndMalformedMessagesAreLoggedOrDroppedAndTheLinkGoesOn) {
    auto p = current_page(1);
    for (const char* m : {"{}", R"({"type":5})", "[1,2]", "7", R"({"type":"Enable"})"}) p->send(m);
    p->send("not json");
    p->send(R"({"type":"disable"} trailing)");
    p->send(std::string(R"({"type":"disable"})") + '\0' + "trailing");
    p->send(R"({"type":"disable","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
    p->send_binary(R"({"type":"disable"})");
    p->send(R"({"type":"toy-removed","backend_key":7})");
    // The sentinel: carried out normally after all of the above.
    p->send(R"(  {"type":"handy-emu-disable"}  )");
    EXPECT_EQ(p->next_json(), disabled("handy-emu-status"));
    EXPECT_EQ(log_count("[buttplug] unknown browser msg type: "), 5u);
    int empty_type = 0;
    const std::string bare = "[buttplug] unknown browser msg type: ";
    for (const auto& line : logger::recent(500))
        if (line.size() >= bare.size() && line.compare(line.size() - bare.size(), bare.size(), bare) == 0) ++empty_type;
    EXPECT_EQ(empty_type, 4);
    EXPECT_TRUE(log_contains("[buttplug] unknown browser msg type: Enable"));
    EXPECT_TRUE(p->quiet_for(100ms));
}

TEST_F(BrowserLink, ToyAddedDefaultsAndToyRemovedNeedsATextKey) {
    auto p = current_page(1);
    p->send(R"({"type":"toy-added"})");
    p->send(R"({"type":"toy-added","backend_key":5,"descriptor":null})");
    p->send(R"({"type":"toy-removed","backend_key":7})");
    p->send(R"({"type":"tcode-disable"})");
    json last;
    do last = p->next_json();
    while (last.value("type", "") != "tcode-status");
    EXPECT_EQ(device_count(), 2u);
    EXPECT_EQ(device(0), (json{{"DeviceIndex", 0}}));
    EXPECT_EQ(device(1), json(nullptr));
    p->send(R"({"type":"toy-removed","backend_key":""})");
    p->send(R"({"type":"tcode-disable"})");
    do last = p->next_json();
    while (last.value("type", "") != "tcode-status");
    EXPECT_EQ(device_count(), 0u);
}

TEST_F(BrowserLink, MessagesOfOneLinkAreCarriedOutInFrameOrder) {
    auto p = current_page(1);
    // Sent back to back; each reply must follow its own message's operation.
    for (int i = 0; i < 20; ++i) {
        p->send(R"({"type":"enable","port":0})");
        p->send(R"({"type":"disable"})");
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(p->next_json()["listening"], true);
        EXPECT_EQ(p->next_json(), STOP_ALL);
        EXPECT_EQ(p->next_json(), disabled("server-status"));
    }
    EXPECT_EQ(log_count("[buttplug] server stopped"), 20u);
}

TEST_F(BrowserLink, NewestLinkWinsAndTheStaleOneClosesQuietly) {
    auto first = current_page(1);
    first->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(first->next_json()["listening"], true);
    first->send(R"({"type":"toy-added","backend_key":"a"})");

    auto second = current_page(2);
    // The first link's messages are still carried out; their replies go to the newest link.
    first->send(R"({"type":"handy-emu-disable"})");
    EXPECT_EQ(second->next_json(), disabled("handy-emu-status"));
    EXPECT_TRUE(first->quiet_for(100ms));

    const auto port = proxy_buttplug::testing::listening_port();
    first->close();
    EXPECT_TRUE(
        eventually([] { return log_contains("[buttplug] stale /game-link bridge 1 closed, newer one still active"); }));
    EXPECT_FALSE(log_contains("[buttplug] browser /game-link disconnected"));
    EXPECT_EQ(proxy_buttplug::testing::listening_port(), port);
    EXPECT_TRUE(port_open(port));
    EXPECT_EQ(device_count(), 1u);
    // The current link still works.
    second->send(R"({"type":"tcode-disable"})");
    json last;
    do last = second->next_json();
    while (last.value("type", "") != "tcode-status");
    EXPECT_EQ(last, disabled("tcode-status"));
}

TEST_F(BrowserLink, ClosingTheCurrentLinkStopsTheServerAndClearsTheDevices) {
    auto p = current_page(1);
    p->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(p->next_json()["listening"], true);
    const auto port = proxy_buttplug::testing::listening_port();
    p->send(R"({"type":"toy-added","backend_key":"a"})");
    p->send(R"({"type":"toy-added","backend_key":"b"})");
    EXPECT_TRUE(eventually([] { return device_count() == 2; }));
    p->close();
    EXPECT_TRUE(
        eventually([] { return log_contains("[buttplug] browser /game-link disconnected, shutting server down"); }));
    EXPECT_TRUE(eventually([] { return log_contains("[buttplug] server stopped"); }));
    EXPECT_TRUE(eventually([] { return device_count() == 0; }));
    EXPECT_FALSE(port_open(port));

    auto next = current_page(2);
    next->send(R"({"type":"toy-added","backend_key":"c"})");
    EXPECT_TRUE(eventually([] { return device_count() == 1; }));
    EXPECT_TRUE(device(0).has_value());
    // The server stayed stopped; the new link got nothing of the old one's stop.
    EXPECT_EQ(proxy_buttplug::testing::listening_port(), 0);
    EXPECT_TRUE(next->quiet_for(100ms));
}

// The current link closes while a newer one connects and registers a toy: whichever comes
// first, the close never takes the newer link's outbox or its device away (the close looks at
// the link record and clears the devices in one step, see link.cpp). The moment where the two
// could interleave is short, so the rounds check the rule more than they trap a breach of it.
TEST_F(BrowserLink, AClosingLinkNeverClearsWhatANewerLinkRegistered) {
    auto closing = current_page(1);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string key = "newer-" + std::to_string(round);
        std::thread closer([&] { closing->close(); });
        auto newer = page();
        newer->send(json{{"type", "toy-added"}, {"backend_key", key}}.dump());
        newer->send(R"({"type":"tcode-disable"})");
        json last;
        do last = newer->next_json();
        while (last.value("type", "") != "tcode-status");
        closer.join();
        // One close line per round so far, in either form: this round's close has passed its look.
        EXPECT_TRUE(eventually([&] {
            return log_count("[buttplug] stale /game-link bridge ") +
                       log_count("[buttplug] browser /game-link disconnected, shutting server down") >=
                   static_cast<std::size_t>(round + 1);
        }));
        std::this_thread::sleep_for(20ms);  // the close's last step comes after its line
        EXPECT_TRUE(has_device(key));
        page::forward_to_browser({{"type", "probe"}});
        EXPECT_EQ(newer->next_json(), (json{{"type", "probe"}}));
        closing = std::move(newer);
    }
}

TEST_F(BrowserLink, TwoLinksConnectingAtOnceGetDistinctNumbersAndTheHigherIsCurrent) {
    std::unique_ptr<WsPeer> a, b;
    std::thread ta([&] { a = page(); });
    std::thread tb([&] { b = page(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(eventually([] {
        return log_contains("[buttplug] browser /game-link connected (bridge 1)") &&
               log_contains("[buttplug] browser /game-link connected (bridge 2)");
    }));
    page::forward_to_browser({{"type", "probe"}});
    // Exactly one of them is current.
    std::optional<std::string> got_a = a->next(500ms);
    std::optional<std::string> got_b = got_a ? std::nullopt : b->next(500ms);
    ASSERT_TRUE(got_a || got_b);
    auto& current = got_a ? a : b;
    auto& stale = got_a ? b : a;
    EXPECT_TRUE(stale->quiet_for(100ms));
    // The stale one holds bridge number 1: its close leaves everything to the current one.
    stale->close();
    EXPECT_TRUE(
        eventually([] { return log_contains("[buttplug] stale /game-link bridge 1 closed, newer one still active"); }));
    current->send(R"({"type":"handy-emu-disable"})");
    EXPECT_EQ(current->next_json(), disabled("handy-emu-status"));
    current->close();
    EXPECT_TRUE(
        eventually([] { return log_contains("[buttplug] browser /game-link disconnected, shutting server down"); }));
}

TEST_F(BrowserLink, LanModeIsReadAtEveryStart) {
    auto p = current_page(1);
    config::set_lan_mode(true);
    p->send(R"({"type":"enable","port":0})");
    EXPECT_EQ(p->next_json()["listening"], true);
    EXPECT_TRUE(log_contains("[buttplug] server listening on 0.0.0.0:0"));
    // Games on this machine reach it through loopback as well.
    auto g = connect_game(proxy_buttplug::testing::listening_port(), 3);
    g->send(R"([{"Ping":{"Id":2}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":2}}])");

    config::set_lan_mode(false);
    auto spare = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto other = spare.local_endpoint().port();
    spare.close();
    p->send(json{{"type", "enable"}, {"port", other}}.dump());
    EXPECT_EQ(p->next_json(), STOP_ALL);
    EXPECT_EQ(p->next_json()["listening"], true);
    EXPECT_TRUE(log_contains("[buttplug] server listening on 127.0.0.1:" + std::to_string(other)));
}

namespace {

// One game server as the page switches it: its messages, its reply type and what it reports.
struct SwitchedServer {
    const char* enable;
    const char* disable;
    const char* status;
    bool (*running)();                        // the server's own record says it runs
    std::optional<std::uint16_t> (*bound)();  // the port its listener holds
};

bool buttplug_running() {
    auto& s = proxy_buttplug::STATE();
    std::lock_guard lock(s.mutex);
    return s.state.running;
}
std::optional<std::uint16_t> buttplug_bound() {
    auto p = proxy_buttplug::testing::listening_port();
    return p ? std::optional<std::uint16_t>(p) : std::nullopt;
}
bool handy_running() {
    auto& s = proxy_handy_emu::STATE();
    std::lock_guard lock(s.mutex);
    return s.state.running;
}
bool tcode_running() {
    auto& s = proxy_tcode::STATE();
    std::lock_guard lock(s.mutex);
    return s.state.running;
}

const SwitchedServer SWITCHED[] = {
    {"enable", "disable", "server-status", buttplug_running, buttplug_bound},
    {"handy-emu-enable", "handy-emu-disable", "handy-emu-status", handy_running,
     proxy_handy_emu::testing::listening_port},
    {"tcode-enable", "tcode-disable", "tcode-status", tcode_running, proxy_tcode::testing::bound_port},
};

// The next `n` status replies of the given type (other messages, such as stop messages, skipped).
std::vector<json> statuses(WsPeer& page, const char* type, std::size_t n) {
    std::vector<json> out;
    while (out.size() < n) {
        auto m = page.next_json();
        if (m.value("type", "") == type) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

// A page that stops reading while ordered messages keep coming: past the bound the link is
// closed like any stalled peer, what waited is freed, and the sink drops what comes later.
TEST_F(BrowserLink, AStalledPagesOrderedBacklogPastTheBoundClosesTheLink) {
    auto p = small_buffer_page(proxy);
    p->send(R"({"type":"enable","port":0})");
    EXPECT_TRUE(eventually([] { return proxy_buttplug::testing::listening_port() != 0; }));
    p->pause_reading();
    auto outbox = current_outbox();
    ASSERT_TRUE(outbox);
    const std::string pad(64 * 1024, 'x');
    std::size_t most = 0;
    for (int i = 0; i < 400; ++i) {  // 25 MiB
        page::forward_to_browser({{"pad", pad}, {"type", "buttplug-cmd"}});
        most = std::max(most, outbox->ordered_backlog());
    }
    EXPECT_LE(most, 16u * 1024 * 1024);
    EXPECT_TRUE(eventually([] { return log_contains("[buttplug] browser /game-link not reading, "); }));
    EXPECT_TRUE(log_contains(" bytes waiting: closing it"));
    EXPECT_EQ(outbox->ordered_backlog(), 0u) << "freed at once";
    for (int i = 0; i < 100; ++i) page::forward_to_browser({{"pad", pad}, {"type", "buttplug-cmd"}});
    EXPECT_EQ(outbox->ordered_backlog(), 0u) << "nothing more is queued";

    // The link then closes as usual: the Buttplug server stops and no link is current.
    EXPECT_TRUE(
        eventually([] { return log_contains("[buttplug] browser /game-link disconnected, shutting server down"); }));
    EXPECT_TRUE(eventually([] { return current_outbox() == nullptr; }));
    EXPECT_EQ(proxy_buttplug::testing::listening_port(), 0);
    p->resume_reading();
    EXPECT_TRUE(eventually([&] {
        while (p->next(10ms)) {
        }
        return p->ended();
    }));
}

// The replaced link and the current one switch a server at the same moment: the starts and stops
// of one server take turns, so the later enable finds the server running on its port, and what
// the server reports always matches what its port does.
TEST_F(BrowserLink, RacingSwitchesFromTwoLinksTakeTurns) {
    auto old_page = current_page(1);
    auto page = current_page(2);  // replies to both links arrive here
    for (const auto& server : SWITCHED) {
        const std::uint16_t port = free_port();
        const std::string enable = json{{"type", server.enable}, {"port", port}}.dump();
        const std::string disable = json{{"type", server.disable}}.dump();
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(std::string(server.enable) + " round " + std::to_string(round));
            page->send(disable);
            statuses(*page, server.status, 1);

            old_page->send(enable);
            page->send(enable);
            for (const auto& reply : statuses(*page, server.status, 2))
                EXPECT_EQ(reply,
                          json({{"error", nullptr}, {"listening", true}, {"port", port}, {"type", server.status}}));
            EXPECT_EQ(server.bound(), port);
            EXPECT_TRUE(server.running());
            EXPECT_TRUE(port_open(port));

            // An enable against a disable: either order may win, but the record and the port agree,
            // and no listener is left holding the port behind the record's back.
            old_page->send(enable);
            page->send(disable);
            statuses(*page, server.status, 2);
            const bool serving = port_open(port);
            EXPECT_EQ(server.running(), serving);
            EXPECT_EQ(server.bound().has_value(), serving);
            page->send(enable);
            EXPECT_EQ(statuses(*page, server.status, 1).front()["listening"], true);
        }
        page->send(disable);
        statuses(*page, server.status, 1);
    }
}
