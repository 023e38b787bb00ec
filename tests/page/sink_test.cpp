// The page sink: what reaches the web page's current browser link, through a real bridge with a
// WebSocket client as the page. No link current: dropped; many senders while links come and go;
// the delivery rule (ordered messages all in order, T-Code positions only as each axis's newest
// value, the T-Code stop after no position taken before it).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/page_link.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "net/send_queue.hpp"
#include "page/link_record.hpp"
#include "page/sink.hpp"

using namespace fakes;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class PageSink : public ::testing::Test {
protected:
    void SetUp() override { proxy = start_proxy(&dir); }

    // Connects a page and waits until it is current (its connect line is written).
    std::unique_ptr<WsPeer> current_page(int bridge_number) {
        auto p = connect_page(proxy.bridge, proxy.token);
        EXPECT_TRUE(eventually([&] {
            return log_contains("[buttplug] browser /game-link connected (bridge " + std::to_string(bridge_number) +
                                ")");
        }));
        return p;
    }

    sorv_test::TempDir dir;
    RunningProxy proxy;
};

json position(const std::string& axis, int value) {
    return {{"axis", axis}, {"dur_ms", nullptr}, {"pos_pct", value}, {"type", "tcode-cmd"}};
}

}  // namespace

TEST_F(PageSink, SinkDropsMessagesWhileNoLinkIsCurrent) {
    page::forward_to_browser({{"type", "early"}});
    auto p = current_page(1);
    page::forward_to_browser({{"b", 1}, {"a", 2}, {"type", "late"}});
    EXPECT_EQ(p->next(), R"({"a":2,"b":1,"type":"late"})");
    EXPECT_TRUE(p->quiet_for(100ms));
}

TEST_F(PageSink, SinkIsSafeFromManyThreadsWhileLinksReconnect) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            while (!stop) page::forward_to_browser({{"type", "tick"}, {"from", t}});
        });
    for (int i = 1; i <= 10; ++i) {
        auto p = current_page(i);
        EXPECT_TRUE(p->next().has_value());
        if (i % 2)
            p->close();
        else
            p->drop();
    }
    stop = true;
    for (auto& s : senders) s.join();
    auto last = current_page(11);
    page::forward_to_browser({{"type", "done"}});
    json m;
    do m = last->next_json();
    while (m["type"] != "done");
}

// While a page does not read, ordered messages all wait in their order and positions wait only
// as the newest value of their axis; when it reads again every ordered message arrives, in
// order, and of the positions at most what was already in the sockets plus the newest values.
TEST_F(PageSink, AStalledPageGetsEveryOrderedMessageInOrderAndOnlyTheNewestPositions) {
    auto p = small_buffer_page(proxy);
    p->pause_reading();
    const int rounds = 2000;
    for (int i = 0; i < rounds; ++i) {
        page::forward_to_browser({{"n", i}, {"type", "buttplug-cmd"}});
        page::forward_to_browser(position("L0", i));
        page::forward_to_browser(position("R0", i));
    }
    auto outbox = current_outbox();
    ASSERT_TRUE(outbox);
    EXPECT_LE(outbox->latest_waiting(), 2u) << "one waiting value per axis";
    EXPECT_GT(outbox->ordered_backlog(), 0u) << "the sockets took only a part";
    p->resume_reading();

    int next_n = 0;
    std::map<std::string, int> positions, last;
    while (next_n < rounds || last["L0"] != rounds - 1 || last["R0"] != rounds - 1) {
        auto m = p->next_json();
        if (m["type"] == "buttplug-cmd") {
            ASSERT_EQ(m["n"], next_n) << "ordered messages keep their order";
            ++next_n;
        } else {
            const std::string axis = m["axis"];
            EXPECT_GE(m["pos_pct"].get<int>(), last.count(axis) ? last[axis] : 0) << "no older value after a newer one";
            last[axis] = m["pos_pct"];
            ++positions[axis];
        }
    }
    // What the sockets held when the page stopped (a few KiB) came in the order sent; after that
    // only newest values, far fewer than the 2000 of each axis.
    EXPECT_LT(positions["L0"], 400);
    EXPECT_LT(positions["R0"], 400);
    EXPECT_TRUE(p->quiet_for(100ms));
}

// A T-Code stop drops the positions still waiting: none that was sent before it arrives after it.
TEST_F(PageSink, ATCodeStopIsNotQueuedBehindWaitingPositions) {
    auto p = small_buffer_page(proxy);
    p->pause_reading();
    for (int i = 0; i < 3000; ++i) page::forward_to_browser(position("L0", i));
    // Once the sockets are full the writer waits, and the newest value waits in its slot (the
    // writer may be taking one at the moment the loop ends).
    EXPECT_TRUE(eventually([] { return current_outbox()->latest_waiting() == 1u; }));
    page::forward_to_browser({{"axis", "STOP"}, {"pos_pct", 0.0}, {"type", "tcode-cmd"}});
    EXPECT_EQ(current_outbox()->latest_waiting(), 0u);
    page::forward_to_browser(position("L0", 5000));
    p->resume_reading();
    std::vector<json> got;
    for (;;) {
        auto m = p->next_json();
        got.push_back(m);
        if (m["axis"] == "STOP") break;
    }
    EXPECT_LT(got.size(), 400u) << "only what the sockets held comes before the stop";
    EXPECT_EQ(p->next_json(), position("L0", 5000)) << "a position sent after the stop comes after it";
    EXPECT_TRUE(p->quiet_for(100ms));
}
