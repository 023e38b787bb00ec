// The T-Code server driven by a page on "/game-link" of the real bridge, with TCP players.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "net/server.hpp"
#include "page/link_record.hpp"
#include "proxy_tcode/server.hpp"
#include "tcode_player.hpp"

using namespace fakes;
using namespace tcode_test;
using nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

const std::string STOP_TEXT = R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})";

class TCodeOverLink : public ::testing::Test {
protected:
    void SetUp() override {
        proxy = start_proxy(&dir);
        page = current_page(1);
    }
    std::unique_ptr<WsPeer> current_page(int bridge) {
        auto p = connect_page(proxy.bridge, proxy.token);
        EXPECT_TRUE(eventually([&] {
            return log_contains("[buttplug] browser /game-link connected (bridge " + std::to_string(bridge) + ")");
        }));
        return p;
    }
    // The raw texts up to and including the next "tcode-status" reply.
    std::vector<std::string> until_status(WsPeer& p) {
        std::vector<std::string> out;
        for (;;) {
            auto t = p.next();
            if (!t) {
                ADD_FAILURE() << "no tcode-status";
                return out;
            }
            out.push_back(*t);
            if (json::parse(*t).value("type", "") == "tcode-status") return out;
        }
    }
    // Enables on an ephemeral port through the page; the port actually bound.
    std::uint16_t enable(WsPeer& p) {
        p.send(R"({"type":"tcode-enable","port":0})");
        auto texts = until_status(p);
        EXPECT_EQ(texts, (std::vector<std::string>{
                             STOP_TEXT, R"({"error":null,"listening":true,"port":0,"type":"tcode-status"})"}));
        return proxy_tcode::testing::bound_port().value_or(0);
    }
    // The next message for the axis, skipping others.
    std::optional<std::string> next_of(WsPeer& p, const std::string& axis) {
        for (;;) {
            auto t = p.next();
            if (!t) return std::nullopt;
            if (json::parse(*t).value("axis", "") == axis) return t;
        }
    }

    sorv_test::TempDir dir;
    RunningProxy proxy;
    std::unique_ptr<WsPeer> page;
};

}  // namespace

TEST_F(TCodeOverLink, ValuesArriveAsTheirExactTexts) {
    auto port = enable(*page);
    ASSERT_NE(port, 0);
    Player player(port);
    player.send("L0500I400\n");
    EXPECT_EQ(next_of(*page, "L0"), R"({"axis":"L0","dur_ms":400,"pos_pct":50.005001068115234,"type":"tcode-cmd"})");
    // A position whose two shortest texts are equally near: the even one, as browsers write it.
    player.send("R00215 L09999 V0000\n");
    EXPECT_EQ(next_of(*page, "R0"), R"({"axis":"R0","dur_ms":null,"pos_pct":2.1502151489257812,"type":"tcode-cmd"})");
    player.send("L09999I7\n");
    EXPECT_EQ(next_of(*page, "L0"), R"({"axis":"L0","dur_ms":7,"pos_pct":100.0,"type":"tcode-cmd"})");
    player.send("dstop\n");
    EXPECT_EQ(next_of(*page, "STOP"), STOP_TEXT);
}

TEST_F(TCodeOverLink, DisableSendsTheStopBeforeItsReplyEvenWhenNothingRan) {
    page->send(R"({"type":"tcode-disable"})");
    EXPECT_EQ(until_status(*page),
              (std::vector<std::string>{STOP_TEXT, R"({"listening":false,"port":0,"type":"tcode-status"})"}));
    EXPECT_TRUE(log_contains("[tcode] server stopped"));

    auto port = enable(*page);
    page->send(R"({"type":"tcode-enable","port":0})");  // the same port again: only the reply
    EXPECT_EQ(until_status(*page),
              (std::vector<std::string>{R"({"error":null,"listening":true,"port":0,"type":"tcode-status"})"}));
    page->send(R"({"type":"tcode-disable"})");
    EXPECT_EQ(until_status(*page),
              (std::vector<std::string>{STOP_TEXT, R"({"listening":false,"port":0,"type":"tcode-status"})"}));
    EXPECT_FALSE(port_open(port));
}

TEST_F(TCodeOverLink, ATakenPortIsReportedToThePage) {
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto port = taken.local_endpoint().port();
    page->send(json{{"type", "tcode-enable"}, {"port", port}}.dump());
    auto texts = until_status(*page);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], STOP_TEXT);
    auto reply = json::parse(texts[1]);
    EXPECT_EQ(reply["listening"], false);
    EXPECT_EQ(reply["port"], port);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("port_in_use: ", 0), 0u) << reply;
    EXPECT_TRUE(log_contains("[tcode] bind :" + std::to_string(port) + " failed: "));
}

TEST_F(TCodeOverLink, AtMostOneMessagePerAxisPerTickFromManyClients) {
    auto port = enable(*page);
    Player a(port), b(port), c(port);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 400; ++i) {
        a.send("L0" + std::to_string(1000 + i) + "\n");
        b.send("L0" + std::to_string(5000 + i) + " R0" + std::to_string(1000 + i) + "\n");
        c.send("V3" + std::to_string(2000 + i) + "\n");
    }
    a.send("L09999\n");
    b.send("R09999 L09999\n");  // whichever of a and b comes last, L0 ends at 100
    c.send("V39999\n");
    std::map<std::string, int> count;
    std::set<std::string> done;
    while (done.size() < 3) {
        auto t = page->next();
        ASSERT_TRUE(t) << "values missing";
        auto m = json::parse(*t);
        const std::string axis = m["axis"];
        ++count[axis];
        if (m["pos_pct"] == 100.0) done.insert(axis);
    }
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) /
                           proxy_tcode::COALESCER_TICK +
                       2;
    for (auto& [axis, n] : count) EXPECT_LE(n, ticks) << axis << " more often than once per tick";
}

TEST_F(TCodeOverLink, ClientsOutliveAStopAndFeedTheNextStart) {
    auto port = enable(*page);
    Player player(port);
    ASSERT_TRUE(eventually([] { return log_contains("[tcode] client connected from 127.0.0.1:"); }));
    page->send(R"({"type":"tcode-disable"})");
    until_status(*page);

    player.send("L0500\n");
    ASSERT_TRUE(eventually([] { return pending_has("L0"); }));
    EXPECT_TRUE(page->quiet_for(100ms)) << "stored, not sent";

    enable(*page);  // its own stop clears what waited
    player.send("L0600\n");
    EXPECT_EQ(next_of(*page, "L0"), R"({"axis":"L0","dur_ms":null,"pos_pct":60.00600051879883,"type":"tcode-cmd"})");
    EXPECT_TRUE(page->quiet_for(100ms));
}

TEST_F(TCodeOverLink, ServerKeepsRunningWithoutALinkAndALaterPageGetsOnlyNewerValues) {
    auto port = enable(*page);
    Player player(port);
    page->close();
    ASSERT_TRUE(
        eventually([] { return log_contains("[buttplug] browser /game-link disconnected, shutting server down"); }));

    player.send("L0500\n");
    std::this_thread::sleep_for(100ms);  // a few ticks
    EXPECT_TRUE(pending_empty()) << "the coalescer goes on taking values";

    auto later = current_page(2);
    player.send("L0700\n");
    EXPECT_EQ(next_of(*later, "L0"), R"({"axis":"L0","dur_ms":null,"pos_pct":70.00700378417969,"type":"tcode-cmd"})");
}

// A page that stops reading for two seconds while players stream all 26 axes every 5 ms. Its
// receive buffer is kept small so that what the sockets hold is known: about 8 KiB in the page's
// buffer and the helper's few KiB of unsent bytes. When it reads again it gets those bytes, at
// most one newest value per axis besides, and the stop; not the 10,400 values of the stall. No
// value stored before the stop arrives after it.
TEST_F(TCodeOverLink, APageThatStallsGetsTheNewestValuesThenTheStopNotTheBacklog) {
    const auto links = [] {
        auto& s = page::LINK();
        std::lock_guard lock(s.mutex);
        return s.state.generation;
    };
    const auto before = links();
    auto slow = connect_page(proxy.bridge, proxy.token, 4096);
    ASSERT_TRUE(eventually([&] { return links() > before; }));
    slow->send(R"({"type":"tcode-disable"})");  // a fresh start, whatever ran before
    until_status(*slow);
    const auto port = enable(*slow);
    Player player(port);
    ASSERT_TRUE(eventually([] { return log_contains("[tcode] client connected from 127.0.0.1:"); }));
    static const char* const axes[] = {"L0", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "R0", "R3", "R4", "R5", "R6",
                                       "R7", "R8", "R9", "V0", "V1", "V2", "V3", "V4", "V5", "V6", "V7", "V8", "V9"};

    slow->pause_reading();
    const auto until = std::chrono::steady_clock::now() + 2s;
    int lines = 0;
    for (auto next = std::chrono::steady_clock::now(); next < until; next += 5ms, ++lines) {
        const std::string digits = std::to_string(1000 + lines % 9000);
        std::string line;
        for (const char* axis : axes) line += std::string(axis) + digits + " ";
        player.send(line + "\n");
        std::this_thread::sleep_until(next);
    }
    player.send("DSTOP\n");
    ASSERT_TRUE(eventually([] { return pending_empty(); }));
    std::this_thread::sleep_for(50ms);  // the coalescer's ticks find nothing more
    slow->resume_reading();

    std::size_t positions = 0, bytes = 0;
    for (;;) {
        auto t = slow->next();
        ASSERT_TRUE(t) << "no stop after " << positions << " positions";
        if (*t == STOP_TEXT) break;
        EXPECT_EQ(json::parse(*t).value("type", ""), "tcode-cmd") << *t;
        ++positions;
        bytes += t->size();
    }
    // Far more than a tick's worth of values waited (the sockets' share), yet nothing near the
    // stall's 26 x 400 values: the page's small buffer, the helper's unsent bound and one newest
    // value per axis, with room for the system's rounding of buffer sizes.
    EXPECT_GT(lines, 300);
    EXPECT_LE(bytes, 48u * 1024) << positions << " positions";
    EXPECT_TRUE(slow->quiet_for(150ms)) << "nothing after the stop while the player is silent";
}
