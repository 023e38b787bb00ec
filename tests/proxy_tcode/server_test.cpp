// The T-Code server through real TCP clients, with the page's messages caught at the sink.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "config/config.hpp"
#include "fakes/clients.hpp"
#include "log/logger.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "page/sink.hpp"
#include "proxy_tcode/server.hpp"
#include "tcode_player.hpp"

using namespace fakes;
using namespace tcode_test;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

template <class T>
T run(asio::awaitable<T> aw) {
    std::promise<T> p;
    asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        p.set_value(std::move(v));
    });
    return p.get_future().get();
}

void run(asio::awaitable<void> aw) {
    std::promise<void> p;
    asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        p.set_value();
    });
    p.get_future().get();
}

// What the page would receive, with the coalescer's ticks marked in between.
struct Page {
    std::mutex mu;
    std::vector<json> messages;
    std::vector<std::size_t> ticks;  // index into messages at the start of each tick

    std::vector<json> snapshot() {
        std::lock_guard lk(mu);
        return messages;
    }
    void clear() {
        std::lock_guard lk(mu);
        messages.clear();
        ticks.clear();
    }
    std::vector<json> of_axis(const std::string& axis) {
        std::vector<json> out;
        for (auto& m : snapshot())
            if (m["axis"] == axis) out.push_back(m);
        return out;
    }
    bool has(const json& m) {
        for (auto& x : snapshot())
            if (x == m) return true;
        return false;
    }
};

json axis_msg(const std::string& axis, double pos, json dur) {
    return json{{"axis", axis}, {"dur_ms", dur}, {"pos_pct", pos}, {"type", "tcode-cmd"}};
}
const json STOP = json::parse(R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})");
const double HALF = static_cast<double>(5000.0f / 99.99f);

class TCodeServer : public ::testing::Test {
protected:
    void SetUp() override {
        net::start_runtime();
        // The record outlives the test: client tasks and the coalescer may still report after it.
        auto rec = page_;
        page::testing::set_page_sink([rec](json m) {
            std::lock_guard lk(rec->mu);
            rec->messages.push_back(std::move(m));
        });
        proxy_tcode::testing::set_tick_observer([rec] {
            std::lock_guard lk(rec->mu);
            rec->ticks.push_back(rec->messages.size());
        });
    }
    // The clients of this test have ended on the server's side too: none of their stops may
    // reach the next test's page. The page sink is process-wide: the next test (maybe of the
    // browser link) gets the default.
    void TearDown() override {
        EXPECT_TRUE(eventually([] {
            return fakes::log_count("[tcode] client connected from") ==
                   fakes::log_count("[tcode] client disconnected, emitting StopAllDevices to browser");
        }));
        page::testing::set_page_sink({});
    }
    std::uint16_t start() {
        auto err = run(proxy_tcode::enable(0));
        EXPECT_FALSE(err) << *err;
        auto port = proxy_tcode::testing::bound_port();
        EXPECT_TRUE(port);
        return port.value_or(0);
    }
    std::shared_ptr<Page> page_ = std::make_shared<Page>();
    Page& page = *page_;
};

}  // namespace

TEST_F(TCodeServer, LineBecomesOneAxisMessageWithinATick) {
    auto port = start();
    EXPECT_TRUE(log_contains("[tcode] server listening on 127.0.0.1:0"));
    Player p(port);
    p.send("L0500I400\n");
    ASSERT_TRUE(eventually([&] { return !page.of_axis("L0").empty(); }));
    auto got = page.of_axis("L0");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(), R"({"axis":"L0","dur_ms":400,"pos_pct":50.005001068115234,"type":"tcode-cmd"})");
    EXPECT_TRUE(log_contains("[tcode] client connected from 127.0.0.1:"));

    // Lower case, several axes on one line, and the newest value of an axis wins.
    p.send("l0500i400 R0250 V0999 R0900\r\n");
    ASSERT_TRUE(eventually([&] {
        return page.has(axis_msg("R0", 9000.0f / 99.99f, nullptr)) &&
               page.has(axis_msg("V0", 9990.0f / 99.99f, nullptr));
    }));
    EXPECT_EQ(page.of_axis("L0").size(), 2u);
    EXPECT_EQ(page.of_axis("L0").back(), page.of_axis("L0").front());
}

TEST_F(TCodeServer, LinesSplitAcrossReadsAndInvalidUtf8) {
    auto port = start();
    Player p(port);
    p.send("L0");
    p.send("5");
    // The line is incomplete: nothing is stored or sent, whatever the ticks do.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(page.mu);
        return page.ticks.size() > 3;
    }));
    EXPECT_TRUE(pending_empty());
    EXPECT_TRUE(page.of_axis("L0").empty());
    p.send("00I4");
    p.send("00\r");
    p.send(
        "\nR\xff"
        "0500\nV0500\n");
    ASSERT_TRUE(eventually([&] { return !page.of_axis("V0").empty(); }));
    ASSERT_TRUE(eventually([&] { return !page.of_axis("L0").empty(); }));
    EXPECT_EQ(page.of_axis("L0")[0], axis_msg("L0", HALF, 400));
    EXPECT_TRUE(page.of_axis("R0").empty()) << "a line that is not UTF-8 is dropped";
}

TEST_F(TCodeServer, AtMostOneMessagePerAxisPerTickWithTheNewestValue) {
    auto port = start();
    Player a(port), b(port);
    // Many values per axis from two clients, in one burst and in a stream of small writes.
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst += "L0" + std::to_string(1000 + i % 9000).substr(0, 4) + " R3" + std::to_string(2000 + i) + "\n";
    a.send(burst + "L09999\n");
    for (int i = 0; i < 300; ++i) b.send("V5" + std::to_string(1000 + i) + " L5" + std::to_string(5000 + i) + "\n");
    b.send("V59999 L59999\n");
    ASSERT_TRUE(eventually([&] {
        auto l0 = page.of_axis("L0"), v5 = page.of_axis("V5"), l5 = page.of_axis("L5");
        return !l0.empty() && l0.back()["pos_pct"] == 100.0 && !v5.empty() && v5.back()["pos_pct"] == 100.0 &&
               !l5.empty() && l5.back()["pos_pct"] == 100.0;
    }));
    std::lock_guard lk(page.mu);
    ASSERT_FALSE(page.ticks.empty());
    page.ticks.push_back(page.messages.size());
    for (std::size_t t = 0; t + 1 < page.ticks.size(); ++t) {
        std::set<std::string> axes;
        for (std::size_t i = page.ticks[t]; i < page.ticks[t + 1]; ++i)
            EXPECT_TRUE(axes.insert(page.messages[i]["axis"]).second) << "axis twice in one tick: " << page.messages[i];
    }
    EXPECT_LT(page.messages.size(), 2600u) << "values were not coalesced";
}

TEST_F(TCodeServer, StopTokenAndAClientsEndDropEveryClientsPendingValues) {
    auto port = start();
    Player a(port), b(port);
    // Without a coalescer the values wait in the map, so what a stop drops can be seen there.
    ASSERT_TRUE(eventually([] { return fakes::log_count("[tcode] client connected from") == 2; }));
    run(proxy_tcode::disable());
    page.clear();

    a.send("L0500 R0500\n");
    ASSERT_TRUE(eventually([] { return pending_has("L0") && pending_has("R0"); }));
    b.send("DStop\n");
    ASSERT_TRUE(eventually([&] { return page.has(STOP); }));
    EXPECT_TRUE(pending_empty());

    a.send("V0500\n");
    ASSERT_TRUE(eventually([] { return pending_has("V0"); }));
    page.clear();
    b.close();
    ASSERT_TRUE(eventually([&] { return page.has(STOP); }));
    EXPECT_TRUE(log_contains("[tcode] client disconnected, emitting StopAllDevices to browser"));
    EXPECT_TRUE(pending_empty());
    EXPECT_EQ(page.snapshot(), std::vector<json>{STOP});
}

TEST_F(TCodeServer, StopTokenSendsTheStopAtOnceAndLaterValuesStillFlow) {
    auto port = start();
    Player p(port);
    p.send("dstop\n");
    ASSERT_TRUE(eventually([&] { return page.has(STOP); }));
    p.send("L0500 DSTOP L0900\n");
    ASSERT_TRUE(eventually([&] { return !page.of_axis("L0").empty(); }));
    // A value before the stop can only go out when a tick fell between the two tokens; the
    // value after it always does.
    EXPECT_EQ(page.of_axis("L0").back(), axis_msg("L0", 9000.0f / 99.99f, nullptr));
}

TEST_F(TCodeServer, AClientConnectedBeforeADisableFeedsTheNextRun) {
    auto port = start();
    Player p(port);
    ASSERT_TRUE(eventually([] { return fakes::log_contains("[tcode] client connected from"); }));
    run(proxy_tcode::disable());
    EXPECT_FALSE(port_open(port));
    p.send("L0500\n");
    ASSERT_TRUE(eventually([] { return pending_has("L0"); }));
    EXPECT_TRUE(page.of_axis("L0").empty());

    start();
    EXPECT_TRUE(pending_empty()) << "the start's own stop clears what waited";
    p.send("L0600\n");
    ASSERT_TRUE(eventually([&] { return !page.of_axis("L0").empty(); }));
    EXPECT_EQ(page.of_axis("L0"), std::vector<json>{axis_msg("L0", 6000.0f / 99.99f, nullptr)});
}

TEST_F(TCodeServer, EnableAndDisableTheirLinesAndStopMessages) {
    // A disable with nothing running still logs and sends the stop.
    run(proxy_tcode::disable());
    EXPECT_EQ(log_count("[tcode] server stopped"), 1u);
    EXPECT_EQ(page.snapshot(), std::vector<json>{STOP});

    // The first start stops first too.
    auto port = start();
    EXPECT_EQ(log_count("[tcode] server stopped"), 2u);
    EXPECT_EQ(page.snapshot().size(), 2u);

    // The same port again: nothing at all.
    EXPECT_FALSE(run(proxy_tcode::enable(0)));
    EXPECT_EQ(log_count("[tcode] server stopped"), 2u);
    EXPECT_EQ(log_count("[tcode] server listening on"), 1u);
    EXPECT_TRUE(port_open(port));

    // Another port (here the one now bound): stop, then a bind that finds the port free again.
    auto err = run(proxy_tcode::enable(port));
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(log_count("[tcode] server stopped"), 3u);
    EXPECT_TRUE(log_contains("[tcode] server listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(proxy_tcode::testing::bound_port(), port);
    EXPECT_TRUE(port_open(port));

    run(proxy_tcode::disable());
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(proxy_tcode::testing::bound_port());
    EXPECT_EQ(log_count("[tcode] server stopped"), 4u);
    // Nothing but stops went out (the probes of port_open are clients that end, and send one too).
    for (auto& m : page.snapshot()) EXPECT_EQ(m, STOP);
    EXPECT_GE(page.snapshot().size(), 4u);
}

TEST_F(TCodeServer, BindFailureIsReportedAndLeavesTheServerStopped) {
    auto taken = std::get<0>(net::bind_tcp("127.0.0.1", 0));
    const auto port = taken.local_endpoint().port();
    auto err = run(proxy_tcode::enable(port));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("port_in_use: ", 0), 0u) << *err;
    EXPECT_NE(err->find("(os error 98)"), std::string::npos) << *err;
    EXPECT_TRUE(log_contains("[tcode] bind :" + std::to_string(port) + " failed: " + err->substr(13)));
    EXPECT_FALSE(proxy_tcode::testing::bound_port());
    // Stopped for good: a later start on a free port works.
    start();
}

TEST_F(TCodeServer, LanModeListensOnAllInterfaces) {
    config::set_lan_mode(true);
    auto port = start();
    EXPECT_TRUE(log_contains("[tcode] server listening on 0.0.0.0:0"));
    Player p(port);  // reached over loopback
    p.send("L0500\n");
    ASSERT_TRUE(eventually([&] { return !page.of_axis("L0").empty(); }));
}

TEST_F(TCodeServer, AClientThatNeverEndsItsLineIsCappedAndStaysServed) {
    auto port = start();
    Player p(port);
    const std::string junk(16 * 1024, '5');
    for (int i = 0; i < 32; ++i) p.send(junk);  // 512 KiB without a line end
    p.send("\nL0500\n");
    ASSERT_TRUE(eventually([&] { return !page.of_axis("L0").empty(); }));
    EXPECT_EQ(page.of_axis("L0")[0], axis_msg("L0", HALF, nullptr));
}
