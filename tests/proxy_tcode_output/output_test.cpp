// POST "/tcode/connect", "/tcode/write", "/tcode/disconnect" and GET "/tcode/write" through
// the real bridge, against boards on pseudo-terminals.
#include <future>
#include <mutex>
#include <thread>

#include "fakes/clients.hpp"
#include "platform/serial_port.hpp"
#include "tcode_fixture.hpp"

using namespace tcode_test;
using fakes::PtyBoard;
using fakes::usb_port;
using Mode = PtyBoard::Mode;
using Clock = std::chrono::steady_clock;

namespace {
bool can_open(const std::string& path) {
    return std::holds_alternative<platform::SerialPort>(platform::SerialPort::open(path, 50ms));
}
json body_of(const fakes::HttpResult& r) { return json::parse(r.body); }
}  // namespace

using Connect = Bridge;

TEST_F(Connect, AGoodBoardIsIdentifiedParkedAndHeldExclusively) {
    PtyBoard board({Mode::Board, "\r\nTCode v0.3 OSR2\r\n"});
    auto r = post("/tcode/connect", json{{"port", board.path()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"deviceId":")" + board.path() + R"(","info":"TCode v0.3 OSR2","ok":true})");
    EXPECT_TRUE(fakes::log_contains("[tcode-out] connected to " + board.path() + " (TCode v0.3 OSR2)"));
    // The identify, then the two parking lines, each as its own write.
    ASSERT_TRUE(board.wait_received("V000\n"));
    EXPECT_EQ(board.received(), "D0\nL0500I400\nV000\n");
    // Held for exclusive use while open.
    EXPECT_FALSE(can_open(board.path()));

    // Connecting again answers the stored record without touching the port or the gate.
    {
        std::lock_guard gate(proxy_tcode_output::SERIAL_GATE());
        auto again = connect(board.path());
        EXPECT_EQ(again, (json{{"deviceId", board.path()}, {"info", "TCode v0.3 OSR2"}, {"ok", true}}));
    }
    EXPECT_EQ(board.identify_count(), 1u);
    EXPECT_EQ(fakes::log_count("[tcode-out] connected to " + board.path()), 2u);
}

TEST_F(Connect, AGoodConnectEmptiesTheProbeCache) {
    PtyBoard board;
    fakes::list_ports_as({usb_port(board.path())});
    ports();  // a cached list from before the connect
    connect(board.path());
    auto identifies = board.identify_count();
    auto list = ports();  // listed anew: the port shows as open
    EXPECT_EQ(entry(list, board.path()), device(board.path(), "TCode v0.3", "TCode v0.3", {"L0", "V0"}));
    EXPECT_EQ(board.identify_count(), identifies);
}

TEST_F(Connect, FailuresAnswer400AndLeaveThePortClosed) {
    PtyBoard chatty({Mode::Board, "  hello \"board\"\tC:\\>\x01\n"});
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/dev/does-not-exist-sorv", "open failed: No such file or directory"},
        // The board answered every cycle: the reply is many copies, trimmed at both ends only.
        {chatty.path(),
         R"(opened the port but the reply was not T-Code: "hello \"board\"\tC:\\>\u{1}\n  hello \"board\"\tC:\\>\u{1}\n  hello \"board\"\tC:\\>\u{1}\n  hello \"board\"\t")"},
    };
    for (const auto& c : cases) {
        auto r = post("/tcode/connect", json{{"port", c.path}});
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(body_of(r), (json{{"error", c.error}, {"ok", false}})) << r.body;
        EXPECT_TRUE(fakes::log_contains("[tcode-out] connect failed: " + c.error));
    }
    EXPECT_TRUE(can_open(chatty.path()));
    auto& open = proxy_tcode_output::OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    EXPECT_TRUE(open.value.empty());
}

TEST_F(Connect, APathWithANulByteOpensNothingAndTheRealPathStaysFree) {
    PtyBoard board;
    const std::string longer = board.path() + std::string(1, '\0') + "-anything";
    auto r = post("/tcode/connect", json{{"port", longer}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r), (json{{"error", "open failed: Invalid argument"}, {"ok", false}})) << r.body;
    EXPECT_TRUE(fakes::log_contains("[tcode-out] connect failed: open failed: Invalid argument"));
    EXPECT_EQ(board.identify_count(), 0u);
    EXPECT_TRUE(can_open(board.path()));

    // The real path connects and takes writes; the longer name is no device.
    EXPECT_EQ(connect(board.path())["ok"], true);
    EXPECT_EQ(write(board.path(), "L0100").status, 200u);
    EXPECT_TRUE(board.wait_received("L0100\n"));
    auto w = write(longer, "L0200");
    EXPECT_EQ(w.status, 502u);
    EXPECT_EQ(body_of(w), (json{{"error", "no such deviceId"}, {"ok", false}}));
    auto& open = proxy_tcode_output::OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    ASSERT_EQ(open.value.size(), 1u);
    EXPECT_EQ(open.value.begin()->first, board.path());
}

TEST_F(Connect, TheQuotedReplyIsCutAtEightyCodePoints) {
    std::string reply = "\xc3\xa9";  // one two-byte code point, then 99 more letters
    for (int i = 0; i < 99; ++i) reply += static_cast<char>('a' + i % 26);
    PtyBoard chatty({Mode::Board, reply + "\n"});
    auto r = connect(chatty.path(), 400);
    std::string want = "opened the port but the reply was not T-Code: \"" + reply.substr(0, 2 + 79) + "\"";
    EXPECT_EQ(r["error"], want);
}

TEST_F(Connect, ABoardThatResetsOnOpenIsIdentifiedByTheCycles) {
    PtyBoard late({Mode::ResetOnOpen, "TCode v0.3 SR6\n", 300ms});
    auto r = connect(late.path());
    EXPECT_EQ(r["info"], "TCode v0.3 SR6");
    EXPECT_GE(late.identify_count(), 2u);
    EXPECT_TRUE(late.wait_received("L0500I400\nV000\n"));
}

TEST_F(Connect, TwoConnectsToOnePathOpenItOnce) {
    PtyBoard board({Mode::ResetOnOpen, "TCode v0.3\n", 200ms});
    auto a = std::async(std::launch::async, [&] { return connect(board.path()); });
    auto b = std::async(std::launch::async, [&] { return connect(board.path()); });
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(board.opens(), 1u);
}

// At the product's own durations: a silent board gets 2.5 s of identify cycles.
TEST(ConnectSilentBoard, AnswersNothingBackAfterTheFullCycles) {
    sorv_test::TempDir dir;
    auto proxy = fakes::start_proxy(&dir);
    PtyBoard quiet({Mode::Silent});
    auto headers = proxy.auth();
    headers.emplace_back("content-type", "application/json");
    auto t0 = Clock::now();
    auto r = fakes::http_request(proxy.bridge, "POST", "/tcode/connect", headers, json{{"port", quiet.path()}}.dump());
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r)["error"], "opened the port but the board sent nothing back to the T-Code identify");
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_GE(quiet.identify_count(), 9u);  // one about every 250 ms
    EXPECT_LE(quiet.identify_count(), 11u);
    EXPECT_TRUE(can_open(quiet.path()));
}

using Write = Bridge;

TEST_F(Write, CommandsGetExactlyOneTrailingLineFeed) {
    PtyBoard board;
    connect(board.path());
    struct Case {
        std::string command;
        std::string sent;
    } cases[] = {
        {"L0500", "L0500\n"}, {"L0200I100\n", "L0200I100\n"}, {"", "\n"}, {"L010\nR020", "L010\nR020\n"},
        {"V0\r", "V0\r\n"},
    };
    ASSERT_TRUE(board.wait_received("L0500I400\nV000\n"));
    std::string expected = board.received();
    for (const auto& c : cases) {
        auto r = write(board.path(), c.command);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, R"({"ok":true})");
        expected += c.sent;
    }
    EXPECT_TRUE(board.wait_received(expected));
    EXPECT_EQ(board.received(), expected);
    EXPECT_FALSE(fakes::log_contains("[tcode-out] write error"));
}

TEST_F(Write, QueryFormGoesTheSameWay) {
    PtyBoard board;
    connect(board.path());
    auto r = get("/tcode/write?cmd=L0%35+00&deviceId=" + board.path() + "&other=1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(board.wait_received("L05 00\n"));
    struct Case {
        std::string query;
        std::string reason;
    } refused[] = {
        {"?deviceId=" + board.path(), "missing field `cmd`"},
        {"?cmd=L0", "missing field `deviceId`"},
        {"?deviceId=a&deviceId=b&cmd=x", "duplicate field `deviceId`"},
    };
    for (const auto& c : refused) {
        auto bad = get("/tcode/write" + c.query);
        EXPECT_EQ(bad.status, 400u);
        EXPECT_EQ(bad.body, "Failed to deserialize query string: " + c.reason);
    }
    auto missing = get("/tcode/write?deviceId=/dev/nothing&cmd=L0");
    EXPECT_EQ(missing.status, 502u);
    EXPECT_EQ(body_of(missing), (json{{"error", "no such deviceId"}, {"ok", false}}));
}

TEST_F(Write, AnUnknownDeviceIdAnswers502AndIsLogged) {
    auto r = write("/dev/ttyUSB9", "L0500");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, R"({"error":"no such deviceId","ok":false})");
    EXPECT_TRUE(
        fakes::log_contains("[tcode-out] write error on /dev/ttyUSB9: no such deviceId (dropping port: false)"));
}

TEST_F(Write, ThreeFailuresInARowDropThePortAndAGoodWriteResetsTheCount) {
    PtyBoard board;
    connect(board.path());
    const std::string line = "[tcode-out] write error on " + board.path() + ": write failed: Operation timed out";
    auto fail = [&](const char* dropping) {
        board.fail_writes(true);
        auto r = write(board.path(), "L0500");
        EXPECT_EQ(r.status, 502u);
        EXPECT_EQ(body_of(r)["error"], "write failed: Operation timed out");
        board.fail_writes(false);
        EXPECT_TRUE(fakes::log_contains(line + " (dropping port: " + dropping + ")"));
    };
    fail("false");
    fail("false");
    EXPECT_EQ(write(board.path(), "L0600").status, 200u);  // the count starts again
    fail("false");
    fail("false");
    EXPECT_EQ(fakes::log_count("(dropping port: true)"), 0u);
    fail("true");
    EXPECT_EQ(body_of(write(board.path(), "L0700"))["error"], "no such deviceId");
    EXPECT_TRUE(can_open(board.path()));
    EXPECT_EQ(board.received().find("L0500\nV000\n"), std::string::npos);  // no parking lines on a drop
}

TEST_F(Write, TheDropEmptiesTheProbeCache) {
    PtyBoard board;
    fakes::list_ports_as({usb_port(board.path())});
    connect(board.path());
    EXPECT_FALSE(entry(ports(), board.path())["unidentified"]);
    board.fail_writes(true);
    for (int i = 0; i < 3; ++i) write(board.path(), "L0");
    board.fail_writes(false);
    auto identifies = board.identify_count();
    ports();  // probed again, not answered from the cache
    EXPECT_EQ(board.identify_count(), identifies + 1);
}

TEST_F(Write, WritesTakeNoGateAndGoOnDuringAListing) {
    PtyBoard board;
    connect(board.path());
    {
        std::lock_guard gate(proxy_tcode_output::SERIAL_GATE());
        EXPECT_EQ(write(board.path(), "L0100").status, 200u);
    }
    // A listing of other ports that takes a while: three silent ones through the deep pass.
    PtyBoard a({Mode::Silent}), b({Mode::Silent}), c({Mode::Silent});
    fakes::list_ports_as({usb_port(a.path()), usb_port(b.path()), usb_port(c.path())});
    auto t0 = Clock::now();
    auto listing = std::async(std::launch::async, [&] { return get("/tcode/ports"); });
    ASSERT_TRUE(fakes::eventually([&] { return a.identify_count() > 0; }));
    auto before = Clock::now();
    EXPECT_EQ(write(board.path(), "L0200").status, 200u);
    auto write_took = Clock::now() - before;
    EXPECT_EQ(listing.get().status, 200u);
    auto listing_took = Clock::now() - t0;
    EXPECT_LT(write_took, 300ms);
    EXPECT_GT(listing_took, 1s);
    EXPECT_TRUE(board.wait_received("L0200\n"));
}

TEST_F(Write, WritesStayQuickWhileListingsAndConnectsQueueAtTheGate) {
    PtyBoard board;
    connect(board.path());
    // A listing and four connects, all to silent ports: each holds the gate for a while and
    // the others queue behind it.
    std::vector<std::unique_ptr<PtyBoard>> quiet;
    for (int i = 0; i < 7; ++i) quiet.push_back(std::make_unique<PtyBoard>(PtyBoard::Options{Mode::Silent}));
    fakes::list_ports_as({usb_port(quiet[0]->path()), usb_port(quiet[1]->path()), usb_port(quiet[2]->path())});
    std::vector<std::future<fakes::HttpResult>> busy;
    busy.push_back(std::async(std::launch::async, [&] { return get("/tcode/ports"); }));
    for (int i = 3; i < 7; ++i)
        busy.push_back(std::async(std::launch::async, [&, i] {
            return post("/tcode/connect", json{{"port", quiet[i]->path()}});
        }));
    ASSERT_TRUE(fakes::eventually([&] { return quiet[0]->identify_count() > 0; }));
    std::this_thread::sleep_for(100ms);  // let the connects reach the gate
    Clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(write(board.path(), "L0" + std::to_string(100 + i)).status, 200u);
        slowest = std::max(slowest, Clock::now() - t0);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(slowest, 300ms);
    for (auto& f : busy) EXPECT_NE(f.get().status, 0u);
}

// Boards that keep taking bytes, but slowly: a big command to one of them must neither run
// for as long as the board needs nor hold up anything but that board.
class SlowBoard : public Bridge {
protected:
    // The healthy boards beside the slow one must answer within a short write's bound (the
    // port's time-out) while several threads poll the slow one: a longer time-out than the
    // other tests' keeps a busy machine's scheduling delays out of that bound. The big
    // command's bound is the ceiling either way.
    void SetUp() override {
        Bridge::SetUp();
        auto t = short_timings();
        t.open_timeout = 300ms;
        proxy_tcode_output::testing::set_timings(t);
    }
    // 512 bytes every 10 ms, steadily: room on the line every tick, so no single wait runs
    // into the port's time-out, and the big command below would take about 10 s.
    static PtyBoard::Options slow() {
        PtyBoard::Options o;
        o.drain_per_tick = 512;
        return o;
    }
    static std::string big_command() { return "L0" + std::string(500000, '5'); }
    std::future<fakes::HttpResult> big_write(const std::string& id) {
        return std::async(std::launch::async, [this, id] { return write(id, big_command()); });
    }
    // Runs f and gives how long it took.
    template <class F>
    static Clock::duration timed(F&& f) {
        auto t0 = Clock::now();
        f();
        return Clock::now() - t0;
    }
};

TEST_F(SlowBoard, ABigWriteFailsWithinItsBoundAndHoldsUpNoOtherBoard) {
    PtyBoard crawling(slow()), second;
    connect(crawling.path());
    connect(second.path());
    auto t0 = Clock::now();
    auto big = big_write(crawling.path());
    ASSERT_TRUE(fakes::eventually([&] { return crawling.received_size() > 1000; }));  // under way

    auto other_took = timed([&] { EXPECT_EQ(write(second.path(), "L0500").status, 200u); });
    auto r = big.get();
    auto big_took = Clock::now() - t0;
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(body_of(r), (json{{"error", "write failed: Operation timed out"}, {"ok", false}}));
    EXPECT_LT(big_took, 4s);        // its bound here is 600 ms
    EXPECT_LT(other_took, 1500ms);  // not behind the big write
    EXPECT_TRUE(second.wait_received("L0500\n"));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] write error on " + crawling.path() +
                                    ": write failed: Operation timed out (dropping port: false)"));

    // A failure like any other: the port stays open and takes the next command. What the big
    // write left on the line drains first (it stays written), so the next command waits until
    // the board has caught up; on a busy machine that can take longer than a write's bound.
    crawling.set_drain_per_tick(0);
    EXPECT_TRUE(fakes::eventually([&] {
        auto before = crawling.received_size();
        std::this_thread::sleep_for(50ms);
        return crawling.received_size() == before;
    }));
    EXPECT_EQ(write(crawling.path(), "L0100").status, 200u);
    EXPECT_TRUE(crawling.wait_received("L0100\n"));
}

TEST_F(SlowBoard, WithWritesStuckOnItListingsConnectsAndOtherBoardsAnswerPromptly) {
    PtyBoard crawling(slow()), second, third;
    fakes::list_ports_as({usb_port(crawling.path()), usb_port(second.path())});
    connect(crawling.path());
    connect(second.path());
    // More stuck writes than either pool has threads.
    auto t0 = Clock::now();
    std::vector<std::future<fakes::HttpResult>> stuck;
    for (int i = 0; i < 6; ++i) stuck.push_back(big_write(crawling.path()));
    ASSERT_TRUE(fakes::eventually([&] { return crawling.received_size() > 1000; }));
    std::this_thread::sleep_for(100ms);  // the others reach the board's queue

    json list;
    auto listing_took = timed([&] { list = ports("?fresh=1"); });
    EXPECT_EQ(entry(list, crawling.path()), device(crawling.path(), "TCode v0.3", "TCode v0.3", {"L0", "V0"}));
    auto connect_took = timed([&] { connect(third.path()); });
    auto write_took = timed([&] { EXPECT_EQ(write(second.path(), "L0200").status, 200u); });
    EXPECT_LT(listing_took, 1500ms);
    EXPECT_LT(connect_took, 1500ms);
    EXPECT_LT(write_took, 1500ms);

    // Each stuck write fails within its bound from its arrival, queueing included; three
    // failures in a row drop the port, and the writes still queued then find it gone.
    for (auto& f : stuck) {
        auto r = f.get();
        EXPECT_EQ(r.status, 502u);
        auto error = body_of(r)["error"];
        EXPECT_TRUE(error == "write failed: Operation timed out" || error == "no such deviceId") << error;
    }
    EXPECT_LT(Clock::now() - t0, 6s);  // one after the other at the board's pace: a minute
    EXPECT_GE(fakes::log_count("[tcode-out] write error on " + crawling.path() +
                               ": write failed: Operation timed out (dropping port: true)"),
              1u);
    EXPECT_EQ(body_of(write(crawling.path(), "L0"))["error"], "no such deviceId");
    EXPECT_TRUE(can_open(crawling.path()));
    EXPECT_EQ(write(third.path(), "L0300").status, 200u);
}

TEST_F(SlowBoard, ADisconnectDuringAWriteWaitsForItAndStillParksTheBoard) {
    PtyBoard crawling(slow());
    connect(crawling.path());
    auto big = big_write(crawling.path());
    ASSERT_TRUE(fakes::eventually([&] { return crawling.received_size() > 1000; }));
    auto r = post("/tcode/disconnect", json{{"deviceId", crawling.path()}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(fakes::log_contains("[tcode-out] disconnected " + crawling.path()));
    EXPECT_TRUE(can_open(crawling.path()));
    EXPECT_EQ(big.get().status, 502u);
    // The rest of the big command was dropped, so the parking lines came next.
    crawling.set_drain_per_tick(0);
    ASSERT_TRUE(crawling.wait_received("L0500\nV000\n"));
    auto got = crawling.received();
    EXPECT_EQ(got.substr(got.size() - 11), "L0500\nV000\n");
    EXPECT_EQ(body_of(write(crawling.path(), "L0"))["error"], "no such deviceId");
}

using Disconnect = Bridge;

TEST_F(Disconnect, ParksTheBoardClosesThePortAndEmptiesTheCache) {
    PtyBoard board;
    fakes::list_ports_as({usb_port(board.path())});
    connect(board.path());
    ports();
    auto r = post("/tcode/disconnect", json{{"deviceId", board.path()}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(board.wait_received("V000\nL0500\nV000\n"));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] disconnected " + board.path()));
    EXPECT_TRUE(can_open(board.path()));
    EXPECT_EQ(body_of(write(board.path(), "L0"))["error"], "no such deviceId");
    auto identifies = board.identify_count();
    EXPECT_TRUE(entry(ports(), board.path())["name"] == "TCode v0.3");
    EXPECT_EQ(board.identify_count(), identifies + 1);  // listed anew
}

TEST_F(Disconnect, AnUnknownDeviceIdStillAnswersOkAndEmptiesTheCache) {
    PtyBoard board;
    fakes::list_ports_as({usb_port(board.path())});
    ports();
    auto r = post("/tcode/disconnect", json{{"deviceId", "/dev/ttyUSB7"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r), (json{{"ok", true}}));
    EXPECT_FALSE(fakes::log_contains("[tcode-out] disconnected"));
    ports();
    EXPECT_EQ(board.identify_count(), 2u);
}

using Bodies = Bridge;

TEST_F(Bodies, TheJsonReaderRefusesBodiesBeforeAnyHandlerRuns) {
    PtyBoard board;
    struct Case {
        const char* route;
        std::string body;
        std::string content_type;
        unsigned status;
    } cases[] = {
        {"/tcode/connect", R"({"port":"x"})", "", 415},
        {"/tcode/connect", R"({"port":"x"})", "text/plain", 415},
        {"/tcode/connect", R"({"port":)", "application/json", 400},
        {"/tcode/connect", std::string(R"({"port":"/dev/a"})") + '\0' + R"({"port":"/dev/b"})", "application/json",
         400},
        {"/tcode/connect", R"({"port":"/dev/a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "application/json", 400},
        {"/tcode/write", std::string(100000, '['), "application/json", 400},
        {"/tcode/connect", R"({})", "application/json", 422},
        {"/tcode/connect", R"({"port":5})", "application/json", 422},
        {"/tcode/connect", R"({"port":"/dev/a","port":"/dev/b"})", "application/json", 422},
        {"/tcode/connect", R"([])", "application/json", 422},
        {"/tcode/connect", R"("just text")", "application/json", 422},
        {"/tcode/disconnect", R"({"device":"x"})", "application/json", 422},
        {"/tcode/write", R"({"deviceId":"x"})", "application/json", 422},
        {"/tcode/write", R"(["x"])", "application/json", 422},
        {"/tcode/write", R"({"deviceId":"x","command":null})", "application/json", 422},
        {"/tcode/write", R"({"deviceId":"x","command":"L0","command":"L1"})", "application/json", 422},
        {"/tcode/write", "{\"deviceId\":\"x\",\"command\":\"" + std::string(2 * 1024 * 1024, 'L') + "\"}",
         "application/json", 413},
    };
    for (const auto& c : cases) {
        auto r = post(c.route, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.substr(0, 60) << " -> " << r.body;
        EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u);
        if (c.status == 400) {
            EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << r.body;
        }
    }
    EXPECT_FALSE(fakes::log_contains("[tcode-out]"));
    EXPECT_EQ(board.identify_count(), 0u);
}

TEST_F(Bodies, ArraysInKeyOrderAndUnknownKeysAreAccepted) {
    PtyBoard board;
    auto r = post("/tcode/connect", json::array({board.path()}));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(post("/tcode/write", json::array({board.path(), "L0300"})).status, 200u);
    EXPECT_EQ(post("/tcode/write", json{{"deviceId", board.path()}, {"command", "L0400"}, {"extra", 1}}).status, 200u);
    EXPECT_TRUE(board.wait_received("L0300\nL0400\n"));
    EXPECT_EQ(post("/tcode/disconnect", json::array({board.path()})).status, 200u);
    EXPECT_TRUE(fakes::log_contains("[tcode-out] disconnected " + board.path()));
}
