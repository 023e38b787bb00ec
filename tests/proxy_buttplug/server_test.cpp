// The Buttplug server for games, through real sockets: a page on "/game-link" and WebSocket games.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "buttplug_fixture.hpp"
#include "fakes/clients.hpp"
#include "log/logger.hpp"
#include "net/runtime.hpp"

using namespace fakes;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
json frame(const char* text) { return json::parse(text); }
}  // namespace

TEST_F(ButtplugServer, ServerInfoAnswersTheNegotiatedVersion) {
    struct Case {
        const char* request;
        const char* answer;
        const char* logged;
    };
    const Case cases[] = {
        {R"([{"RequestServerInfo":{"ClientName":"g0","Id":1,"MessageVersion":0}}])",
         R"([{"ServerInfo":{"BuildVersion":20,"Id":1,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":0,"MinorVersion":2,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with g0 (msgver requested: 0)"},
        {R"([{"RequestServerInfo":{"ClientName":"g1","Id":1,"MessageVersion":1}}])",
         R"([{"ServerInfo":{"BuildVersion":20,"Id":1,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":1,"MinorVersion":2,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with g1 (msgver requested: 1)"},
        {R"([{"RequestServerInfo":{"ClientName":"g2","Id":1,"MessageVersion":2}}])",
         R"([{"ServerInfo":{"Id":1,"MaxPingTime":0,"MessageVersion":2,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with g2 (msgver requested: 2)"},
        {R"([{"RequestServerInfo":{"ClientName":"g3","Id":1,"MessageVersion":3}}])",
         R"([{"ServerInfo":{"Id":1,"MaxPingTime":0,"MessageVersion":3,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with g3 (msgver requested: 3)"},
        {R"([{"RequestServerInfo":{"ClientName":"g7","Id":9,"MessageVersion":7}}])",
         R"([{"ServerInfo":{"Id":9,"MaxPingTime":0,"MessageVersion":3,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with g7 (msgver requested: 3)"},
        // None, or an unreadable one, counts as 0; a name that is no text is "unknown".
        {R"([{"RequestServerInfo":{"ClientName":"none","Id":2}}])",
         R"([{"ServerInfo":{"BuildVersion":20,"Id":2,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":0,"MinorVersion":2,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with none (msgver requested: 0)"},
        {R"([{"RequestServerInfo":{"ClientName":5,"Id":3,"MessageVersion":2.0}}])",
         R"([{"ServerInfo":{"BuildVersion":20,"Id":3,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":0,"MinorVersion":2,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with unknown (msgver requested: 0)"},
        {R"([{"RequestServerInfo":{"ClientName":"","Id":4,"MessageVersion":-1}}])",
         R"([{"ServerInfo":{"BuildVersion":20,"Id":4,"MajorVersion":0,"MaxPingTime":0,"MessageVersion":0,"MinorVersion":2,"ServerName":"Sorvalinth"}}])",
         "[buttplug] handshake with  (msgver requested: 0)"},
    };
    for (const auto& c : cases) {
        auto g = game();
        g->send(c.request);
        EXPECT_EQ(g->next(), c.answer) << c.request;
        EXPECT_TRUE(log_contains(c.logged)) << c.logged;
    }
}

TEST_F(ButtplugServer, PingScanningAndMessageIds) {
    auto g = game(3);
    struct Case {
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {R"([{"Ping":{"Id":3}}])", R"([{"Ok":{"Id":3}}])"},
        {R"([{"Ping":{"Id":18446744073709551615}}])", R"([{"Ok":{"Id":18446744073709551615}}])"},
        {R"([{"Ping":{"Id":-1}}])", R"([{"Ok":{"Id":0}}])"},
        {R"([{"Ping":{"Id":1.5}}])", R"([{"Ok":{"Id":0}}])"},
        {R"([{"Ping":{"Id":"4"}}])", R"([{"Ok":{"Id":0}}])"},
        {R"([{"Ping":{}}])", R"([{"Ok":{"Id":0}}])"},
        {R"([{"Ping":null}])", R"([{"Ok":{"Id":0}}])"},
        {R"([{"StartScanning":{"Id":5}}])", R"([{"Ok":{"Id":5}},{"ScanningFinished":{"Id":0}}])"},
        {R"([{"StopScanning":{"Id":6}}])", R"([{"Ok":{"Id":6}}])"},
        {R"([{"ping":{"Id":7}}])",
         R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type ping not supported by Sorvalinth","Id":7}}])"},
        {R"([{"RequestLog":{"Id":8}}])",
         R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type RequestLog not supported by Sorvalinth","Id":8}}])"},
    };
    for (const auto& c : cases) {
        g->send(c.request);
        EXPECT_EQ(g->next(), c.answer) << c.request;
    }
    for (const char* raw : {"RawReadCmd", "RawWriteCmd", "RawSubscribeCmd", "RawUnsubscribeCmd"}) {
        g->send_json(json::array({{{raw, {{"Id", 9}, {"DeviceIndex", 0}}}}}));
        EXPECT_EQ(
            g->next_json(),
            frame(
                R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Raw GATT passthrough is not supported by Sorvalinth.","Id":9}}])"));
        EXPECT_FALSE(log_contains(std::string("[buttplug] unsupported message: ") + raw));
    }
    EXPECT_TRUE(log_contains("[buttplug] unsupported message: ping"));
    // One first-message line per name and connection.
    EXPECT_EQ(log_count("[buttplug] game 0 first Ping"), 1u);
    EXPECT_EQ(log_count("[buttplug] game 0 first RequestServerInfo"), 1u);
}

TEST_F(ButtplugServer, EnvelopesOfAFrameAreAnsweredOneFrameEachInOrder) {
    auto g = game();
    g->send(R"([{"Ping":{"Id":3}},{"Ping":{},"Extra":{}},5,{"Ping":{"Id":4}},{}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":3}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":4}}])");
    EXPECT_TRUE(log_contains(R"([buttplug] malformed message: {"Extra":{},"Ping":{}})"));
    EXPECT_TRUE(log_contains("[buttplug] malformed message: 5"));
    EXPECT_TRUE(log_contains("[buttplug] malformed message: {}"));
    // Ignored without reply: an empty array, an object, other JSON, no JSON, binary frames.
    g->send("[]");
    g->send(R"({"Ping":{"Id":3}})");
    g->send("\"Ping\"");
    g->send("not json");
    g->send_binary(R"([{"Ping":{"Id":1}}])");
    g->send(R"([{"Ping":{"Id":10}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":10}}])");
    EXPECT_TRUE(g->quiet_for(100ms));
}

TEST_F(ButtplugServer, DeviceCommandsReachThePageUntouchedAndAreAnsweredOk) {
    auto g = game(3);
    const char* names[] = {
        "VibrateCmd", "SingleMotorVibrateCmd", "FleshlightLaunchFW12Cmd", "KiirooCmd", "LinearCmd", "RotateCmd",
        "ScalarCmd",  "StopDeviceCmd",         "StopAllDevices"};
    std::uint64_t id = 10;
    for (const char* name : names) {
        // Whatever the body holds passes as it is: unknown devices, odd values, extra keys.
        json body = {{"Id", id}, {"DeviceIndex", 42}, {"Speeds", {{{"Index", 0}, {"Speed", 1.75}}}}, {"x", nullptr}};
        g->send_json(json::array({{{name, body}}}));
        EXPECT_EQ(g->next_json(), json::array({{{"Ok", {{"Id", id}}}}})) << name;
        EXPECT_EQ(page_next(), (json{{"cmd", name}, {"data", body}, {"type", "buttplug-cmd"}})) << name;
        ++id;
    }
    // A body that is no object goes as it is too, answered with Id 0.
    g->send(R"([{"VibrateCmd":[1,2]}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":0}}])");
    EXPECT_EQ(page_next(), frame(R"({"cmd":"VibrateCmd","data":[1,2],"type":"buttplug-cmd"})"));
}

TEST_F(ButtplugServer, ADeviceCommandWithoutALinkIsStillAnsweredAndNeverDelivered) {
    page->close();
    ASSERT_TRUE(
        eventually([] { return log_contains("[buttplug] browser /game-link disconnected, shutting server down"); }));
    ASSERT_TRUE(eventually([] { return proxy_buttplug::testing::listening_port() == 0; }));
    // No link now; start the server straight through its operation.
    std::promise<std::optional<std::string>> started;
    asio::co_spawn(net::new_strand(), proxy_buttplug::enable_server_internal(0),
                   [&](std::exception_ptr, std::optional<std::string> r) { started.set_value(r); });
    ASSERT_EQ(started.get_future().get(), std::nullopt);
    auto g = fakes::connect_game(proxy_buttplug::testing::listening_port(), 3);
    g->send(R"([{"VibrateCmd":{"Id":4,"DeviceIndex":0,"Speeds":[{"Index":0,"Speed":0.5}]}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":4}}])");
    // A link connecting afterwards gets nothing of it.
    page = connect_page(proxy.bridge, proxy.token);
    page_sync();
    EXPECT_TRUE(page_seen.empty()) << page_seen.front();
}

TEST_F(ButtplugServer, LastGameLeavingStopsAllDevicesOnThePage) {
    auto a = game(3);
    auto b = game(3);
    ASSERT_TRUE(eventually([] { return registered_games() == 2; }));
    a->close();
    ASSERT_TRUE(eventually([] { return registered_games() == 1; }));
    ASSERT_TRUE(eventually([] { return log_contains("[buttplug] game client 0 disconnected"); }));
    page_sync();
    EXPECT_TRUE(page_seen.empty()) << page_seen.front();
    b->drop();
    ASSERT_TRUE(eventually([] { return log_contains("[buttplug] game client 1 disconnected"); }));
    EXPECT_EQ(page_next(), STOP_ALL);
    EXPECT_TRUE(log_contains("[buttplug] game client connecting from 127.0.0.1:"));
}

TEST_F(ButtplugServer, AfterAStopAConnectedGameStillReachesThePageButGetsNoReplies) {
    auto g = game(3);
    g->send(R"([{"Ping":{"Id":1}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":1}}])");
    page->send(R"({"type":"disable"})");
    EXPECT_EQ(page_next(), STOP_ALL);
    EXPECT_EQ(page_next(), frame(R"({"listening":false,"port":0,"type":"server-status"})"));
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(g->ended());

    g->send(
        R"([{"VibrateCmd":{"Id":2,"DeviceIndex":0,"Speeds":[]}},{"RequestServerInfo":{"Id":3,"MessageVersion":1}}])");
    EXPECT_EQ(page_next(),
              frame(R"({"cmd":"VibrateCmd","data":{"DeviceIndex":0,"Id":2,"Speeds":[]},"type":"buttplug-cmd"})"));
    EXPECT_TRUE(eventually([] { return log_contains("[buttplug] handshake with unknown (msgver requested: 1)"); }));
    EXPECT_TRUE(g->quiet_for(150ms));
    // Its end, with no registered game left, stops all devices once more.
    g->close();
    EXPECT_EQ(page_next(), STOP_ALL);
}

TEST_F(ButtplugServer, AFailedHandshakeIsLoggedAndUsesNoId) {
    auto reply = raw_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2000ms);
    EXPECT_TRUE(eventually([] { return log_contains("[buttplug] ws upgrade failed: "); }));
    auto g = game();
    g->send(R"([{"Ping":{"Id":1}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":1}}])");
    EXPECT_TRUE(log_contains("[buttplug] game 0 first Ping"));
}

TEST_F(ButtplugServer, BadGamesStopNeitherTheServerNorOtherGames) {
    // A game that never reads, flooding requests whose replies pile up behind it.
    WsClient stuck;
    stuck.connect(port, "/");
    std::string flood = "[";
    for (int i = 0; i < 2000; ++i) flood += std::string(i ? "," : "") + R"({"Ping":{"Id":)" + std::to_string(i) + "}}";
    flood += "]";
    for (int i = 0; i < 20; ++i) stuck.send_text(flood);

    auto g = game(3);
    // A frame nested far deeper than any message, or with anything after a NUL byte: ignored.
    g->send(std::string(100000, '[') + std::string(100000, ']'));
    g->send(R"([{"Ping":{"Id":6}},)" + std::string(100000, '[') + std::string(100000, ']') + "]");
    g->send(std::string(R"([{"Ping":{"Id":7}}])") + '\0' + R"([{"Ping":{"Id":8}}])");
    // A huge array: every envelope answered, in order.
    std::string big = "[";
    const int n = 5000;
    for (int i = 0; i < n; ++i) big += std::string(i ? "," : "") + R"({"Ping":{"Id":)" + std::to_string(i) + "}}";
    big += "]";
    g->send(big);
    for (int i = 0; i < n; ++i) {
        auto m = g->next();
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(*m, R"([{"Ok":{"Id":)" + std::to_string(i) + "}}]");
    }
    // Two-key envelopes and non-JSON in between change nothing.
    g->send(R"([{"Ping":{"Id":1},"Ok":{}}])");
    g->send("{{{");
    g->send(R"([{"Ping":{"Id":77}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":77}}])");
    auto late = game(2);
    late->send(R"([{"Ping":{"Id":5}}])");
    EXPECT_EQ(late->next(), R"([{"Ok":{"Id":5}}])");
}

TEST_F(ButtplugServer, ManyGamesWhileTheLinkReconnects) {
    constexpr int games = 24;
    constexpr int rounds = 40;
    std::vector<std::unique_ptr<WsPeer>> peers;
    for (int i = 0; i < games; ++i) peers.push_back(game(i % 4));
    ASSERT_TRUE(eventually([&] { return registered_games() == games; }));

    // Pages that keep replacing the current link while commands flow: each new page connects
    // before the previous one goes, so every close is a stale one and the server keeps running.
    std::atomic<bool> stop{false};
    std::thread relinker([&] {
        std::unique_ptr<WsPeer> previous;
        while (!stop) {
            auto p = connect_page(proxy.bridge, proxy.token);
            p->send(
                R"({"type":"toy-added","backend_key":"k","descriptor":{"DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate"}]}}})");
            p->send(R"({"type":"toy-removed","backend_key":"k"})");
            // Current once its own reply comes back (the page also gets the games' commands).
            p->send(R"({"type":"tcode-disable"})");
            for (;;) {
                auto m = p->next_json(10000ms);
                if (m.value("type", "") == "tcode-status") break;
            }
            if (previous) previous->drop();
            previous = std::move(p);
        }
    });
    std::vector<std::thread> players;
    std::atomic<int> answered{0};
    for (int i = 0; i < games; ++i)
        players.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r)
                peers[i]->send_json(
                    json::array({{{"VibrateCmd", {{"Id", r + 1}, {"DeviceIndex", 0}, {"Speeds", json::array()}}}}}));
            // Interleaved DeviceAdded/DeviceRemoved frames may arrive; count the Oks in order.
            int next = 1;
            while (next <= rounds) {
                auto m = peers[i]->next_json(10000ms);
                if (!m[0].contains("Ok")) continue;
                EXPECT_EQ(m[0]["Ok"]["Id"], next);
                ++next;
                ++answered;
            }
        });
    for (auto& t : players) t.join();
    stop = true;
    relinker.join();
    EXPECT_EQ(answered.load(), games * rounds);
}

namespace {
// The connection id of a game, from the first-message line of a name only it sends.
std::string game_id_from(const std::string& unique_name) {
    std::smatch m;
    const std::regex line("\\[buttplug\\] game (\\d+) first " + unique_name);
    for (const auto& l : logger::recent(500))
        if (std::regex_search(l, m, line) && l.ends_with(unique_name)) return m[1].str();
    return {};
}
const std::string CUT = "\xE2\x80\xA6[+";
}  // namespace

TEST_F(ButtplugServer, FirstMessageRecordIsBoundedPerGameAndGoesWithIt) {
    ASSERT_TRUE(eventually([] { return proxy_buttplug::testing::firsts_record().connections == 0; }));
    auto g = game();
    g->send(R"([{"FirstsProbe":{"Id":1}}])");
    ASSERT_TRUE(g->next());
    const std::string id = game_id_from("FirstsProbe");
    ASSERT_FALSE(id.empty());

    // 100 more names outside the protocol: all answered; first lines for the first 63 only,
    // which with the probe makes the 64 such names a game is noted for.
    std::string names = "[";
    for (int i = 0; i < 100; ++i)
        names +=
            std::string(i ? "," : "") + R"({"Name)" + std::to_string(i) + R"(.":{"Id":)" + std::to_string(i) + "}}";
    g->send(names + "]");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(g->next()) << i;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(log_count("[buttplug] game " + id + " first Name" + std::to_string(i) + "."), i < 63 ? 1u : 0u) << i;
    // The protocol's own names are still noted once each.
    g->send(R"([{"Ping":{"Id":5}},{"Ping":{"Id":6}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":5}}])");
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":6}}])");
    EXPECT_EQ(log_count("[buttplug] game " + id + " first Ping"), 1u);
    auto held = proxy_buttplug::testing::firsts_record();
    EXPECT_EQ(held.connections, 1u);
    EXPECT_EQ(held.names, 65u);

    // Thousands of further names change nothing in the record.
    for (int k = 0; k < 10; ++k) {
        std::string more = "[";
        for (int i = 0; i < 500; ++i)
            more += std::string(i ? "," : "") + R"({"More)" + std::to_string(k * 500 + i) + R"(":{"Id":)" +
                    std::to_string(k * 500 + i) + "}}";
        g->send(more + "]");
    }
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(g->next()) << i;
    auto after = proxy_buttplug::testing::firsts_record();
    EXPECT_EQ(after.names, held.names);
    EXPECT_EQ(after.name_bytes, held.name_bytes);

    // The game's entry goes when it leaves.
    g->close();
    EXPECT_TRUE(eventually([] { return proxy_buttplug::testing::firsts_record().connections == 0; }));
    EXPECT_EQ(proxy_buttplug::testing::firsts_record().names, 0u);
}

TEST_F(ButtplugServer, LongTextsFromGamesAreCutInTheLogAndTheRecord) {
    auto g = game();
    const std::size_t big = (1 << 18) - 4096;  // a message stays within the 256 KiB a game may send
    const std::string shown = std::string(512, 'N') + CUT + std::to_string(big - 512) + "B]";
    g->send_json(json::array({{{std::string(big, 'N'), {{"Id", 2}}}}}));
    // The Error answer names the message cut like the log line: an answer is never much larger
    // than the game's own message.
    EXPECT_EQ(json::parse(g->next().value_or("null")),
              json::array({{{"Error",
                             {{"ErrorCode", 1},
                              {"ErrorMessage", "Message type " + shown + " not supported by Sorvalinth"},
                              {"Id", 2}}}}}));
    EXPECT_TRUE(eventually([&] { return log_contains("[buttplug] unsupported message: " + shown); }));
    EXPECT_EQ(log_count(" first " + shown), 1u);
    // The same long name again is no first message any more.
    g->send_json(json::array({{{std::string(big, 'N'), {{"Id", 3}}}}}));
    ASSERT_TRUE(g->next());
    EXPECT_EQ(log_count(" first " + shown), 1u);
    auto record = proxy_buttplug::testing::firsts_record();
    EXPECT_LE(record.name_bytes, 4096u) << record.name_bytes;

    g->send_json(json::array(
        {{{"RequestServerInfo", {{"ClientName", std::string(big, 'c')}, {"Id", 4}, {"MessageVersion", 3}}}}}));
    ASSERT_TRUE(g->next());
    EXPECT_TRUE(log_contains("[buttplug] handshake with " + std::string(512, 'c') + CUT + std::to_string(big - 512) +
                             "B] (msgver requested: 3)"));
    g->send_json(json::array({{{"a", 1}, {"b", std::string(big, 'm')}}}));
    const std::string malformed = R"({"a":1,"b":")" + std::string(big, 'm') + "\"}";
    EXPECT_TRUE(eventually([&] {
        return log_contains("[buttplug] malformed message: " + malformed.substr(0, 512) + CUT +
                            std::to_string(malformed.size() - 512) + "B]");
    }));
    for (const auto& line : logger::recent(500)) EXPECT_LT(line.size(), 1200u) << line.substr(0, 80);
    // Ordinary names keep today's lines exactly.
    g->send(R"([{"RequestServerInfo":{"ClientName":"Game One","Id":5,"MessageVersion":3}}])");
    ASSERT_TRUE(g->next());
    EXPECT_TRUE(log_contains("[buttplug] handshake with Game One (msgver requested: 3)"));
}

namespace {
// One frame of n Pings, ids 0..n-1, padded with spaces to `size` bytes when given.
std::string pings(int n, std::size_t size = 0, int first_id = 0) {
    std::string f = "[";
    for (int i = 0; i < n; ++i)
        f += std::string(i ? "," : "") + R"({"Ping":{"Id":)" + std::to_string(first_id + i) + "}}";
    if (f.size() + 1 < size) f += std::string(size - f.size() - 1, ' ');
    return f + "]";
}
}  // namespace

TEST_F(ButtplugServer, AGameThatLeavesItsAnswersUnreadIsReadNoFurtherUntilTheyDrain) {
    // A small receive buffer and no reading: the answers pile up in the helper's queue.
    auto stuck = std::make_unique<WsPeer>(port, "/", 4096);
    stuck->pause_reading();
    constexpr int frames = 16, per_frame = 2000;
    for (int f = 0; f < frames; ++f) stuck->send(pings(per_frame, 0, f * per_frame));
    // The queue reaches its bound of 1 MiB and never passes twice that: the game is read no
    // further meanwhile, so its further Pings wait in its own socket.
    ASSERT_TRUE(eventually([] { return proxy_buttplug::testing::largest_game_backlog() >= 1024 * 1024; }))
        << proxy_buttplug::testing::largest_game_backlog();
    std::size_t most = 0;
    for (int i = 0; i < 60; ++i) {
        most = std::max(most, proxy_buttplug::testing::largest_game_backlog());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(most, 2u * 1024 * 1024);

    // Another game on the server is answered as usual meanwhile.
    auto other = game(3);
    other->send(R"([{"Ping":{"Id":9}}])");
    EXPECT_EQ(other->next(), R"([{"Ok":{"Id":9}}])");

    // Once the game reads again, every answer comes, in order: back-pressure loses nothing.
    stuck->resume_reading();
    for (int i = 0; i < frames * per_frame; ++i) {
        auto m = stuck->next();
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(*m, R"([{"Ok":{"Id":)" + std::to_string(i) + "}}]");
    }
    EXPECT_FALSE(log_contains("not reading its answers"));
}

TEST_F(ButtplugServer, AMessagePast256KiBClosesOnlyItsGame) {
    auto g = game();
    g->send(pings(1, 256 * 1024));  // exactly the limit: answered
    EXPECT_EQ(g->next(), R"([{"Ok":{"Id":0}}])");
    g->send(pings(1, 256 * 1024 + 1));
    EXPECT_FALSE(g->next(2s));
    EXPECT_TRUE(eventually([&] { return g->ended(); }));
    EXPECT_TRUE(eventually([] { return registered_games() == 0; }));
    auto other = game(3);
    other->send(R"([{"Ping":{"Id":4}}])");
    EXPECT_EQ(other->next(), R"([{"Ok":{"Id":4}}])");
}

TEST_F(ButtplugServer, ALongFrameIsHandledInSlicesBetweenOtherWork) {
    // One frame of 21,000 Pings (near the limit of a message) ending in a message that leaves a
    // line once it is handled. Both games share a loop (a light load stays on one).
    auto flood = game();
    auto other = game();
    std::string frame = "[";
    for (int i = 0; i < 21000; ++i) frame += R"({"Ping":{}},)";
    flood->send(frame + R"({"SliceEndMarker":{"Id":1}}])");
    // Its first answers go out while most of the frame still waits to be handled, and the other
    // game's request is answered in the meantime, not after the frame.
    ASSERT_EQ(flood->next(), R"([{"Ok":{"Id":0}}])");
    other->send(R"([{"Ping":{"Id":7}}])");
    EXPECT_EQ(other->next(), R"([{"Ok":{"Id":7}}])");
    EXPECT_FALSE(log_contains("unsupported message: SliceEndMarker"));
    for (int i = 1; i < 21000; ++i) ASSERT_EQ(flood->next(), R"([{"Ok":{"Id":0}}])") << i;
    EXPECT_TRUE(flood->next());
    EXPECT_TRUE(eventually([] { return log_contains("unsupported message: SliceEndMarker"); }));
}

TEST_F(ButtplugServer, AFloodOfLinesFromOneGameIsCountedNotWritten) {
    auto g = game();
    const std::string id = [&] {
        g->send(R"([{"BudgetProbe":{"Id":1}}])");
        g->next();
        return game_id_from("BudgetProbe");
    }();
    ASSERT_FALSE(id.empty());
    // 3,000 unsupported messages, each of which would have its line.
    std::string frame = "[";
    for (int i = 0; i < 3000; ++i) frame += std::string(i ? "," : "") + R"({"Flood":{"Id":)" + std::to_string(i) + "}}";
    g->send(frame + "]");
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(g->next()) << i;  // every message is still answered
    const std::size_t written = log_count("[buttplug] unsupported message: Flood");
    EXPECT_LT(written, 300u);
    g->close();
    // Now and then, and at the end of the connection, a line says how many were left out.
    ASSERT_TRUE(eventually([&] { return log_contains("[buttplug] game client " + id + " disconnected"); }));
    std::size_t suppressed = 0;
    const std::regex count_line("\\[buttplug\\] game client " + id + ": (\\d+) more lines suppressed$");
    for (const auto& line : logger::recent(500)) {
        std::smatch m;
        if (std::regex_search(line, m, count_line)) suppressed += std::stoul(m[1]);
    }
    EXPECT_EQ(written + suppressed, 3000u);
}
