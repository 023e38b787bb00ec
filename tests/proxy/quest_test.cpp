// The Quest relay and the network scan through real sockets: a fake headset on a loopback
// address, a WebSocket client on the bridge's "/" route, games on the emulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "fakes/fake_headset.hpp"
#include "fakes/lovense_game.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "log/logger.hpp"
#include "platform/local_address.hpp"
#include "proxy/guards.hpp"
#include "proxy/lovense.hpp"
#include "proxy/quest.hpp"

using namespace fakes;
using namespace std::chrono_literals;

namespace {

const std::string kCommand50 = R"({"action":"vibrate","intensity":50,"lovense":true})";

std::string le32(std::uint32_t n) {
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

bool registered() {
    std::lock_guard lock(page::ACTIVE_WS().mutex);
    return page::ACTIVE_WS().sender.has_value();
}

// The proxy, a fake headset on 127.0.0.1 and a page's WebSocket relayed to it.
struct LiveSession {
    sorv_test::TempDir dir;
    FakeHeadset headset;
    RunningProxy proxy;
    WsClient page;

    LiveSession() {
        proxy::testing::set_quest_port(headset.port());
        proxy = start_proxy(&dir);
        open(page);
    }
    // Opens one more session for a page and waits until it is registered: ACTIVE_WS then holds
    // a sender into another channel than before (log counts would not do once the log ring is
    // full, in a long run of many tests in one process).
    void open(WsClient& ws) {
        const auto before = active_sender();
        ws.connect(proxy.bridge, "/?token=" + proxy.token + "&ip=127.0.0.1", proxy.auth());
        if (!headset.accept()) throw std::runtime_error("the relay did not connect to the headset");
        if (!eventually([&] {
                const auto now = active_sender();
                return now && !now->same_channel(before.value_or(page::PageSender()));
            }))
            throw std::runtime_error("the session did not register");
    }
    static std::optional<page::PageSender> active_sender() {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        return page::ACTIVE_WS().sender;
    }
    HttpResult game_vibrate_10() {
        return http_request(proxy.emulator, "POST", "/command", {{"content-type", "application/json"}},
                            R"({"command":"Function","action":"Vibrate:10","toy":"srvln1"})");
    }
    std::size_t queued() {
        std::lock_guard lock(page::PENDING_LOVENSE().mutex);
        return page::PENDING_LOVENSE().commands.size();
    }
};

// The addresses that /etc/hosts gives for a name, in file order, loopback ones only. Tests
// resolve only names found there, so no query goes out to a name server.
std::vector<std::string> hosts_file_loopback(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, alias;
        if (!(words >> address)) continue;
        boost::system::error_code ec;
        const auto parsed = asio::ip::make_address(address, ec);
        if (ec || !parsed.is_loopback()) continue;
        while (words >> alias)
            if (alias == name) out.push_back(address);
    }
    return out;
}

}  // namespace

TEST(QuestNotice, RootWithoutUpgradeAnswersTheHtmlNoticeForAnyMethodAndQuery) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    const std::string domain = std::string(APP_WEB_ORIGIN).substr(std::string(APP_WEB_ORIGIN).find("://") + 3);
    const std::string expected =
        "<!doctype html><html><body><h2>Sorvalinth Helper</h2><p>Running on port 8765. v0.2.20.</p><p>This is a local "
        "bridge for the Sorvalinth web app. Visit <a href=\"" +
        std::string(APP_WEB_ORIGIN) + "\">" + domain + "</a> in your browser.</p></body></html>";
    for (auto [method, target] : {std::pair{"GET", "/"}, {"GET", "/?ip=127.0.0.1"}, {"POST", "/"}, {"PUT", "/?x=1"}}) {
        auto r = http_request(p.bridge, method, target, p.auth());
        EXPECT_EQ(r.status, 200u) << method << " " << target;
        EXPECT_EQ(r.header("content-type"), "text/html");
        EXPECT_EQ(r.body, expected);
    }
    EXPECT_FALSE(log_contains("[ws] upgrade from"));
}

TEST(QuestTarget, TheFirstIpPieceOfTheQueryNamesTheHeadset) {
    struct Case {
        std::string target;
        std::optional<std::string> ip;
    } cases[] = {
        {"/", std::nullopt},
        {"/?", std::nullopt},
        {"/?token=abc&ip=127.0.0.20", "127.0.0.20"},
        {"/?xip=1&ip=127.0.0.5", "127.0.0.5"},
        {"/?ip=127.0.0.5&ip=127.0.0.6", "127.0.0.5"},
        {"/?IP=127.0.0.5", std::nullopt},
        {"/?ip", std::nullopt},
        {"/?ip=", ""},  // empty, not none
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::quest_target(c.target), c.ip) << c.target;
}

TEST(QuestTarget, TheValueIsPercentDecodedAndAnUndecodableOneGivesNoTarget) {
    EXPECT_EQ(proxy::quest_target("/?ip=%31%32%37.0.0.5"), std::optional<std::string>("127.0.0.5"));
    EXPECT_EQ(proxy::quest_target("/?ip=%zz&ip=127.0.0.5"), std::nullopt);  // only the first piece counts
}

TEST(QuestRelay, FramesGoBothWaysAndALovenseCommandReachesOnlyThePage) {
    LiveSession s;
    EXPECT_TRUE(log_contains("[ws] upgrade from 127.0.0.1:"));
    EXPECT_TRUE(log_contains(", target Quest IP: Some(\"127.0.0.1\")"));
    EXPECT_TRUE(log_contains("[ws] connecting to Quest at 127.0.0.1:" + std::to_string(s.headset.port())));
    EXPECT_TRUE(log_contains("[ws] Quest TCP connected"));

    // Headset to page: text frames, invalid UTF-8 replaced, the largest length accepted.
    s.headset.send_frame("hello");
    EXPECT_EQ(s.page.read(), std::optional<std::string>("hello"));
    EXPECT_TRUE(s.page.last_was_text());
    s.headset.send_frame("\xFF\xFE");
    EXPECT_EQ(s.page.read(), std::optional<std::string>("\xEF\xBF\xBD\xEF\xBF\xBD"));
    const std::string big(1000000, 'q');
    s.headset.send_frame(big);
    EXPECT_EQ(s.page.read(), std::optional<std::string>(big));

    // Page to headset: the byte length, then the bytes.
    s.page.send_binary("abc");
    EXPECT_EQ(s.headset.read_exact(7), std::optional<std::string>(le32(3) + "abc"));
    s.page.send_text("\xC3\xA9");
    EXPECT_EQ(s.headset.read_exact(6), std::optional<std::string>(le32(2) + "\xC3\xA9"));

    // A game's command goes live to the page, never to the headset.
    auto r = s.game_vibrate_10();
    EXPECT_EQ(r.body, R"({"code":200,"type":"OK"})");
    EXPECT_EQ(s.page.read(), std::optional<std::string>(kCommand50));
    EXPECT_TRUE(s.page.last_was_text());
    EXPECT_TRUE(log_contains("[lovense] forwarded to active WS, intensity=50"));
    EXPECT_EQ(s.headset.read_exact(1, 200ms), std::nullopt);
    EXPECT_EQ(s.queued(), 0u);
}

TEST(QuestRelay, AHeadsetFrameLengthAboveTheLimitClosesThePageAndEndsTheSession) {
    LiveSession s;
    s.headset.send_raw(le32(1000001) + "xyz");
    EXPECT_EQ(s.page.read(), std::nullopt);
    EXPECT_TRUE(s.page.closed());
    // The page answered the close; the relay shuts down its TCP sending direction.
    EXPECT_TRUE(s.headset.wait_eof());
    s.headset.close_connection();
    EXPECT_TRUE(eventually([] { return log_contains("[ws] WS session closed, ACTIVE_WS cleared"); }));
    EXPECT_FALSE(registered());
    // With no session the next command is queued for the poll.
    s.game_vibrate_10();
    EXPECT_EQ(s.queued(), 1u);
}

TEST(QuestRelay, AZeroLengthFrameEndsTheHeadsetDirection) {
    LiveSession s;
    s.headset.send_raw(le32(0));
    EXPECT_EQ(s.page.read(), std::nullopt);
    EXPECT_TRUE(s.page.closed());
}

TEST(QuestRelay, TheHeadsetClosingSendsACloseFrameToThePage) {
    LiveSession s;
    s.headset.send_frame("bye");
    s.headset.close_connection();
    EXPECT_EQ(s.page.read(), std::optional<std::string>("bye"));
    EXPECT_EQ(s.page.read(), std::nullopt);
    EXPECT_TRUE(s.page.closed());
    EXPECT_TRUE(eventually([] { return log_contains("[ws] WS session closed, ACTIVE_WS cleared"); }));
}

TEST(QuestRelay, APageThatLeavesWhileTheHeadsetStallsMidFrameEndsOnlyThatSession) {
    LiveSession s;
    s.headset.send_raw(le32(100) + "partial");  // stalls mid-frame
    s.page.close();
    // The headset reads the end of the stream; the session stays until the headset closes.
    EXPECT_TRUE(s.headset.wait_eof());
    EXPECT_TRUE(registered());
    // The registered session no longer receives: games still get answers, commands are queued.
    auto r = s.game_vibrate_10();
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(log_contains("[lovense] no WS, queued for /lovense-poll, intensity=50, queue depth=1"));
    EXPECT_TRUE(registered());
    EXPECT_EQ(http_request(s.proxy.emulator, "GET", "/GetToys").status, 200u);
    // A new page gets a session of its own.
    WsClient again;
    s.open(again);
    s.game_vibrate_10();
    EXPECT_EQ(again.read(), std::optional<std::string>(kCommand50));
}

TEST(QuestRelay, TheNewestSessionWinsAndAnOlderOneEndingLeavesItRegistered) {
    LiveSession s;  // session A on s.page, headset connection 0
    WsClient b;
    s.open(b);  // session B, headset connection 1, replaces A's registration
    s.game_vibrate_10();
    EXPECT_EQ(b.read(), std::optional<std::string>(kCommand50));

    // A ends: B stays registered and nothing is cleared.
    s.headset.select(0);
    s.headset.close_connection();
    EXPECT_EQ(s.page.read(), std::nullopt);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(registered());
    EXPECT_FALSE(log_contains("[ws] WS session closed, ACTIVE_WS cleared"));
    s.game_vibrate_10();
    EXPECT_EQ(b.read(), std::optional<std::string>(kCommand50));

    // B ends: the registration is cleared and the line written.
    s.headset.select(1);
    s.headset.close_connection();
    EXPECT_EQ(b.read(), std::nullopt);
    EXPECT_TRUE(eventually([] { return log_contains("[ws] WS session closed, ACTIVE_WS cleared"); }));
    EXPECT_FALSE(registered());
    EXPECT_EQ(log_count("[ws] WS session closed, ACTIVE_WS cleared"), 1u);
}

TEST(QuestRelay, WithoutATargetTheConnectionIsDroppedAndNothingRegisters) {
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    WsClient page;
    page.connect(p.bridge, "/?token=" + p.token, p.auth());
    EXPECT_EQ(page.read(), std::nullopt);
    EXPECT_TRUE(log_contains(", target Quest IP: None"));
    EXPECT_TRUE(log_contains("[ws] WS open without ?ip=, closing"));
    EXPECT_FALSE(log_contains("[ws] connecting to Quest"));
    EXPECT_FALSE(registered());
}

TEST(QuestRelay, AnUnreachableHeadsetIsLoggedAndTheConnectionDropped) {
    sorv_test::TempDir dir;
    // A port bound but not listening on 127.0.0.1 refuses connections.
    ReservedPort closed({});
    proxy::testing::set_quest_port(closed.port());
    auto p = start_proxy(&dir);
    const std::string address = "127.0.0.1:" + std::to_string(closed.port());
    WsClient page;
    page.connect(p.bridge, "/?token=" + p.token + "&ip=127.0.0.1", p.auth());
    EXPECT_EQ(page.read(), std::nullopt);
    EXPECT_TRUE(log_contains("[ws] could not reach Quest at " + address + ": Connection refused (os error 111)"));
    // An empty target is a target: it is tried, and fails, without any name lookup.
    WsClient empty;
    empty.connect(p.bridge, "/?ip=&token=" + p.token, p.auth());
    EXPECT_EQ(empty.read(), std::nullopt);
    EXPECT_TRUE(log_contains(", target Quest IP: Some(\"\")"));
    EXPECT_TRUE(log_contains("[ws] could not reach Quest at :" + std::to_string(closed.port()) +
                             ": could not resolve to any address"));
    EXPECT_FALSE(registered());
    EXPECT_FALSE(log_contains("[ws] Quest TCP connected"));
}

TEST(QuestScan, TheLowestHostNumberThatAcceptsWinsAndTheMachineItselfIsSkipped) {
    ReservedPort port({"127.0.0.20", "127.0.0.37", "127.0.0.50"});
    FakeHeadset far("127.0.0.50", port.port());
    FakeHeadset near("127.0.0.20", port.port());
    FakeHeadset self("127.0.0.37", port.port());
    proxy::testing::set_quest_port(port.port());
    platform::set_local_ipv4_lookup([] { return asio::ip::make_address_v4("127.0.0.37"); });
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto r = http_request(p.bridge, "GET", "/scan", p.auth());
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"ip":"127.0.0.20"})");
}

TEST(QuestScan, NoHostOrNoLocalAddressAnswersNull) {
    ReservedPort port({"127.0.0.37"});
    FakeHeadset self("127.0.0.37", port.port());  // the machine itself is never probed
    proxy::testing::set_quest_port(port.port());
    platform::set_local_ipv4_lookup([] { return asio::ip::make_address_v4("127.0.0.37"); });
    sorv_test::TempDir dir;
    auto p = start_proxy(&dir);
    auto r = http_request(p.bridge, "GET", "/scan", p.auth());
    EXPECT_EQ(r.body, R"({"ip":null})");

    platform::set_local_ipv4_lookup([] { return std::optional<asio::ip::address_v4>(); });
    const auto start = std::chrono::steady_clock::now();
    r = http_request(p.bridge, "GET", "/scan", p.auth());
    EXPECT_EQ(r.body, R"({"ip":null})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(QuestRelay, APageThatVanishesWithoutACloseFrameStopsReceivingLovenseCommands) {
    LiveSession s;
    {
        WsClient vanishing;
        s.open(vanishing);  // headset connection 1
    }                       // the TCP connection drops without a close frame
    EXPECT_TRUE(s.headset.wait_eof());
    auto r = s.game_vibrate_10();
    EXPECT_EQ(r.body, R"({"code":200,"type":"OK"})");
    EXPECT_TRUE(log_contains("[lovense] no WS, queued for /lovense-poll, intensity=50, queue depth=1"));
    // The headset side still relays for the gone page until it closes; then the session ends.
    s.headset.close_connection();
    EXPECT_TRUE(eventually([] { return log_contains("[ws] WS session closed, ACTIVE_WS cleared"); }));
    // The older session, replaced earlier, still relays headset frames to its page.
    s.headset.select(0);
    s.headset.send_frame("still here");
    EXPECT_EQ(s.page.read(), std::optional<std::string>("still here"));
}

class QuestHostName : public ::testing::TestWithParam<std::string> {};

TEST_P(QuestHostName, IsResolvedOffTheRunTimeAndRelayedWithAndWithoutAHeadset) {
    const std::string name = GetParam();
    const auto addresses = hosts_file_loopback(name);
    if (addresses.empty()) GTEST_SKIP() << "/etc/hosts names no loopback address " << name;
    sorv_test::TempDir dir;

    // No headset: every address refuses (127.0.0.1 stays bound there, not listening); the page
    // is dropped and the process goes on.
    std::vector<std::string> others;
    for (const auto& a : addresses)
        if (a != "127.0.0.1") others.push_back(a);
    {
        ReservedPort refused(others);
        proxy::testing::set_quest_port(refused.port());
        auto p = start_proxy(&dir);
        WsClient page;
        page.connect(p.bridge, "/?token=" + p.token + "&ip=" + name, p.auth());
        EXPECT_EQ(page.read(), std::nullopt);
        const std::string address = name + ":" + std::to_string(refused.port());
        EXPECT_TRUE(log_contains("[ws] connecting to Quest at " + address));
        EXPECT_TRUE(eventually([&] {
            return log_contains("[ws] could not reach Quest at " + address + ": Connection refused (os error 111)");
        }));
    }

    // A headset on the name's last address: any earlier one refuses, the last one connects.
    FakeHeadset headset(addresses.back());
    proxy::testing::set_quest_port(headset.port());
    auto p = start_proxy(&dir);
    WsClient page;
    page.connect(p.bridge, "/?token=" + p.token + "&ip=" + name, p.auth());
    ASSERT_TRUE(headset.accept());
    EXPECT_TRUE(eventually([] { return registered(); }));
    headset.send_frame("hi");
    EXPECT_EQ(page.read(), std::optional<std::string>("hi"));
    page.send_text("yo");
    EXPECT_EQ(headset.read_exact(6), std::optional<std::string>(le32(2) + "yo"));
    page.close();
    headset.close_connection();
    EXPECT_TRUE(eventually([] { return !registered(); }));
}

INSTANTIATE_TEST_SUITE_P(HostsFile, QuestHostName, ::testing::Values("localhost", "ip6-localhost"),
                         [](const auto& info) { return info.param == "localhost" ? "localhost" : "ip6_localhost"; });

TEST(QuestRelay, CommandsAfterTheHeadsetLeftGoToThePollWhileThePageLeavesTheCloseUnanswered) {
    LiveSession s;
    http_request(s.proxy.bridge, "GET", "/lovense-poll", s.proxy.auth());  // start from an empty queue
    // The headset leaves; the relay sends its close frame, which the page (not reading) never
    // answers, so the closing handshake waits for its time-out.
    s.headset.close_connection();
    EXPECT_TRUE(eventually([] {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        return page::ACTIVE_WS().sender && !page::ACTIVE_WS().sender->receiver_alive();
    }));
    EXPECT_TRUE(registered());  // still registered, but no longer taking commands

    EXPECT_EQ(s.game_vibrate_10().body, R"({"code":200,"type":"OK"})");
    // The command's line says where it went: queued, not "forwarded to active WS".
    std::string last;
    for (const auto& line : logger::recent(500))
        if (line.find("[lovense] ") != std::string::npos && line.find("intensity=50") != std::string::npos) last = line;
    EXPECT_NE(last.find("[lovense] no WS, queued for /lovense-poll, intensity=50, queue depth=1"), std::string::npos)
        << last;
    auto poll = http_request(s.proxy.bridge, "GET", "/lovense-poll", s.proxy.auth());
    EXPECT_EQ(poll.body, R"({"commands":[)" + kCommand50 + "]}");

    // The page reads the close at last and answers it: the session ends and unregisters.
    EXPECT_EQ(s.page.read(), std::nullopt);
    EXPECT_TRUE(eventually([] { return !registered(); }));
}

// The last level a page gets, and how many it got, reading until it has been quiet for 2 s.
struct LiveLevels {
    int count = 0;
    std::int64_t last = -1;
};
LiveLevels read_levels(WsPeer& page) {
    LiveLevels got;
    while (auto m = page.next(2000ms)) {
        ++got.count;
        got.last = nlohmann::json::parse(*m).at("intensity").get<std::int64_t>();
    }
    return got;
}

// A live session whose page has a 4 KiB receive buffer and has stopped reading.
struct PageBehind {
    FakeHeadset headset;
    sorv_test::TempDir dir;
    RunningProxy proxy;
    std::unique_ptr<WsPeer> page;

    PageBehind() {
        proxy::testing::set_quest_port(headset.port());
        proxy = start_proxy(&dir);
        page = std::make_unique<WsPeer>(proxy.bridge, "/?token=" + proxy.token + "&ip=127.0.0.1", 4096);
        if (!headset.accept()) throw std::runtime_error("the relay did not connect to the headset");
        if (!eventually(registered)) throw std::runtime_error("the session did not register");
        page->pause_reading();
    }
};

// A page that stops reading while games send a burst gets, once it reads again, what its socket
// held and then the newest level: the Stop that ended the burst, with nothing older after it.
// Nothing goes to "/lovense-poll" meanwhile, and the levels that were replaced are counted.
TEST(QuestRelay, APageThatFallsBehindGetsTheStopLastAndNothingGoesToThePoll) {
    PageBehind s;
    auto& [headset, dir, proxy, page_ptr] = s;
    WsPeer& page = *page_ptr;

    constexpr int burst = 4000;
    lovense_burst(proxy.emulator, burst);
    EXPECT_EQ(LovenseGame(proxy.emulator).get("/Stop"), 200u);
    {
        std::lock_guard lock(page::PENDING_LOVENSE().mutex);
        EXPECT_TRUE(page::PENDING_LOVENSE().commands.empty());
    }
    EXPECT_FALSE(log_contains("[lovense] no WS"));

    page.resume_reading();
    const auto got = read_levels(page);
    EXPECT_EQ(got.last, 0);
    EXPECT_GT(got.count, 0);
    EXPECT_LT(got.count, burst / 2);  // a bounded wait, not a backlog
    EXPECT_TRUE(log_contains("[lovense] page reading slowly, "));

    // The page leaves; the session's line accounts for every command it took.
    page.close();
    headset.close_connection();
    ASSERT_TRUE(eventually([] { return log_contains("[lovense] session took "); }));
    std::string line;
    for (const auto& l : logger::recent(500))
        if (l.find("[lovense] session took ") != std::string::npos) line = l;
    unsigned long taken = 0, sent = 0, replaced = 0, queued = 0;
    ASSERT_EQ(std::sscanf(line.substr(line.find("session took")).c_str(),
                          "session took %lu command(s): %lu sent to the page, %lu replaced by a newer one, %lu queued",
                          &taken, &sent, &replaced, &queued),
              4)
        << line;
    EXPECT_EQ(taken, burst + 1u);
    EXPECT_EQ(sent + replaced + queued, taken);
    EXPECT_EQ(sent, static_cast<unsigned long>(got.count));
    EXPECT_EQ(queued, 0u);
}

// A page that leaves without reading: what its session still held goes to "/lovense-poll", the
// newest last, and the commands the poll's bound pushes out are counted in one line.
TEST(QuestRelay, APageThatLeavesBehindHandsItsWaitingCommandsToThePollAndTheDropsAreCounted) {
    FakeHeadset headset;
    proxy::testing::set_quest_port(headset.port());
    sorv_test::TempDir dir;
    auto proxy = start_proxy(&dir);
    auto page = std::make_unique<WsPeer>(proxy.bridge, "/?token=" + proxy.token + "&ip=127.0.0.1", 4096);
    ASSERT_TRUE(headset.accept());
    ASSERT_TRUE(eventually(registered));
    page->pause_reading();
    for (int i = 1; i <= 3001; ++i) page::forward(i % 100);  // ends with 1
    page->drop();
    // The session closes its queue and hands what waits to the poll under the registry's lock.
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        return !page::ACTIVE_WS().sender->receiver_alive();
    }));
    page.reset();
    auto poll = http_request(proxy.bridge, "GET", "/lovense-poll", proxy.auth());
    const auto commands = nlohmann::json::parse(poll.body).at("commands");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().at("intensity"), 1);
    headset.close_connection();
    ASSERT_TRUE(eventually([] { return log_contains("[lovense] session took 3001 command(s): "); }));
    std::string line;
    for (const auto& l : logger::recent(500))
        if (l.find("[lovense] session took ") != std::string::npos) line = l;
    unsigned long sent = 0, replaced = 0, queued = 0;
    ASSERT_EQ(std::sscanf(line.substr(line.find("command(s): ")).c_str(),
                          "command(s): %lu sent to the page, %lu replaced by a newer one, %lu queued", &sent, &replaced,
                          &queued),
              3)
        << line;
    EXPECT_EQ(sent + replaced + queued, 3001u);
    EXPECT_EQ(log_count("[lovense] page gone before it was sent, queued for /lovense-poll"), queued);
    // How many the writer still sent after the page went is the system's affair (usually some
    // 70 commands wait); what the poll's bound pushed out is told in one line.
    if (queued > 11) {
        EXPECT_TRUE(log_contains("[lovense] /lovense-poll queue full, dropped the oldest " +
                                 std::to_string(queued - 11) + " command(s)"));
        EXPECT_EQ(log_count("/lovense-poll queue full"), 1u);
    } else {
        EXPECT_EQ(log_count("/lovense-poll queue full"), 0u);
    }
    EXPECT_FALSE(log_contains("[lovense] no WS"));
}

// The headset's frames and the games' levels wait for a slow page in one queue: once it reads
// again it gets every frame, once and in order, and the levels, the Stop last among them. The
// headset's reader waits meanwhile; nothing goes to "/lovense-poll".
TEST(QuestRelay, HeadsetFramesAndLevelsWaitTogetherForASlowPageAndTheStopStaysTheLastLevel) {
    PageBehind s;
    auto& [headset, dir, proxy, page_ptr] = s;
    WsPeer& page = *page_ptr;

    constexpr int frames = 60;
    const std::string filler(2000, 'x');
    for (int i = 0; i < frames / 2; ++i) headset.send_frame("frame " + std::to_string(i) + " " + filler);
    lovense_burst(proxy.emulator, 1000);
    EXPECT_EQ(LovenseGame(proxy.emulator).get("/Stop"), 200u);
    for (int i = frames / 2; i < frames; ++i) headset.send_frame("frame " + std::to_string(i) + " " + filler);

    page.resume_reading();
    int next_frame = 0, levels = 0;
    std::int64_t last = -1;
    while (auto m = page.next(2000ms)) {
        if (m->starts_with("frame ")) {
            EXPECT_EQ(*m, "frame " + std::to_string(next_frame) + " " + filler);
            ++next_frame;
        } else {
            ++levels;
            last = nlohmann::json::parse(*m).at("intensity").get<std::int64_t>();
        }
    }
    EXPECT_EQ(next_frame, frames);
    EXPECT_EQ(last, 0);
    EXPECT_GT(levels, 0);
    EXPECT_LT(levels, 500);  // coalesced while the page was behind
    {
        std::lock_guard lock(page::PENDING_LOVENSE().mutex);
        EXPECT_TRUE(page::PENDING_LOVENSE().commands.empty());
    }

    // The headset leaves: the page gets the close frame and the session its line.
    headset.close_connection();
    EXPECT_TRUE(eventually([&] { return page.ended(); }));
    EXPECT_TRUE(eventually([] { return log_contains("[lovense] session took 1001 command(s): "); }));
}
