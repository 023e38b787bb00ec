// GET "/tcode/ports" through the real bridge: listing, probing, the deep pass and the cache.
#include <atomic>
#include <stdexcept>

#include "fakes/clients.hpp"
#include "platform/serial_port.hpp"
#include "proxy_tcode_output/probe.hpp"
#include "tcode_fixture.hpp"

using namespace tcode_test;
using fakes::PtyBoard;
using fakes::usb_port;

namespace {
using Mode = PtyBoard::Mode;
// Options for a board that never answers, so it is listed as unidentified after the identify.
PtyBoard::Options silent() { return {Mode::Silent}; }
// Options for a board that answers each identify with the given reply text.
PtyBoard::Options answering(std::string reply) { return {Mode::Board, std::move(reply)}; }
// Options for a board that answers only after a delay following each open (300 ms here). A single
// quick identify misses it, while the repeated identifies of the deep pass catch it. The reply
// defaults to an SR6 banner.
PtyBoard::Options resets_on_open(std::string reply = "TCode v0.3 SR6\n") {
    return {Mode::ResetOnOpen, std::move(reply), 300ms};
}
// Builds a non-USB entry with only path and type set; entries like this never show in the listing.
platform::SerialPortInfo other_port(const std::string& path, platform::SerialPortType type) {
    platform::SerialPortInfo p;
    p.path = path;
    p.type = type;
    return p;
}
}  // namespace

using Listing = Bridge;

// An empty enumeration and one holding only native and Bluetooth ports both give an empty array,
// and no deep pass is logged.
TEST_F(Listing, NoUsbPortsGiveAnEmptyListAndNoDeepPass) {
    for (auto listed :
         {std::vector<platform::SerialPortInfo>{},
          std::vector<platform::SerialPortInfo>{other_port("/dev/ttyS0", platform::SerialPortType::Native),
                                                other_port("/dev/rfcomm0", platform::SerialPortType::Bluetooth)}}) {
        // Each pass swaps the enumerator; fresh=1 on the next line stops the cached first result
        // from answering the second pass.
        fakes::list_ports_as(listed);
        EXPECT_EQ(ports("?fresh=1"), json::array());
    }
    EXPECT_FALSE(fakes::log_contains("[tcode-out] fast probe found nothing"));
}

// One port for each outcome: a padded multi-line banner, a silent CP2102, an answering CP2102, a
// silent named port, a silent port with an empty product name, and a port already held open.
TEST_F(Listing, EachKindOfPortGetsItsEntryInListingOrder) {
    // The first non-empty banner line, trimmed, becomes both name and info ("TCode v0.3 OSR2");
    // the "more" line is ignored.
    PtyBoard osr({Mode::Board, "\r\n  TCode v0.3 OSR2 \r\nmore\n"});
    PtyBoard cp2102_silent(silent());
    PtyBoard cp2102_board(answering("TCode SR6\n"));
    PtyBoard quiet(silent());
    PtyBoard unnamed(silent());
    PtyBoard held_elsewhere;
    // Holding the port here makes the probe's own open fail with busy, which produces the blocked
    // entry.
    auto holder = platform::SerialPort::open(held_elsewhere.path(), 200ms);
    ASSERT_TRUE(std::holds_alternative<platform::SerialPort>(holder));
    // The native port comes first but is dropped; the USB entries come back in this order.
    fakes::list_ports_as({
        other_port("/dev/ttyS0", platform::SerialPortType::Native),
        usb_port(osr.path()),
        usb_port(cp2102_silent.path(), 0x10C4, 0xEA60, "CP2102 USB to UART Bridge Controller"),
        usb_port(cp2102_board.path(), 0x10C4, 0xEA60),
        usb_port(quiet.path(), 0x1A86, 0x7523, "USB Serial"),
        usb_port(unnamed.path(), 0x1A86, 0x7523, ""),
        usb_port(held_elsewhere.path(), 0x2341, 0x0043, "Uno"),
    });

    auto r = get("/tcode/ports");
    ASSERT_EQ(r.status, 200u);
    // The document tree writes each object's keys in byte order.
    EXPECT_EQ(r.body.substr(0, 40), R"([{"axes":["L0","R0","V0"],"blocked":fals)");
    auto list = json::parse(r.body);
    // The flags match the log lines below: the silent CP2102 needs firmware, the held port is
    // blocked, and the two silent ports are unidentified. An empty product name falls back to the
    // path as the name. OSR2 lists L0, R0 and V0, while SR6 lists six axes plus V0.
    EXPECT_EQ(list,
              json::array({
                  device(osr.path(), "TCode v0.3 OSR2", "TCode v0.3 OSR2", {"L0", "R0", "V0"}),
                  device(cp2102_silent.path(), "NimbleStroker Dev Kit (firmware needed)",
                         "CP2102 detected, no T-Code response", {}, true),
                  device(cp2102_board.path(), "TCode SR6", "TCode SR6", {"L0", "L1", "L2", "R0", "R1", "R2", "V0"}),
                  device(quiet.path(), "USB Serial", "opened, no T-Code identify response", {}, false, false, true),
                  device(unnamed.path(), unnamed.path(), "opened, no T-Code identify response", {}, false, false, true),
                  device(held_elsewhere.path(), "Uno", "Device or resource busy", {}, false, true),
              }));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] detected TCode v0.3 OSR2 at " + osr.path()));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] CP2102 at " + cp2102_silent.path() +
                                    " did not answer T-Code identify, flagging needs_firmware"));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] " + quiet.path() + " opened but did not answer the T-Code identify"));
    EXPECT_TRUE(
        fakes::log_contains("[tcode-out] " + held_elsewhere.path() + " could not be opened: Device or resource busy"));
    // A board answered: the silent ports keep their flags and no deep pass runs.
    EXPECT_FALSE(fakes::log_contains("deep-probing"));
    // Only the fast probe's single identify: once a board has answered, the silent port is not
    // asked again.
    EXPECT_EQ(quiet.identify_count(), 1u);
    // Every probed port was closed again.
    for (auto* b : {&osr, &cp2102_silent, &quiet})
        EXPECT_TRUE(std::holds_alternative<platform::SerialPort>(platform::SerialPort::open(b->path(), 50ms)));
}

// A fake clock sets the cache's age, and the step table walks across the eight-second boundary and
// the fresh query values.
TEST_F(Listing, AListIsAnsweredFromTheCacheWhileYoungerThanEightSeconds) {
    PtyBoard board;
    fakes::list_ports_as({usb_port(board.path())});
    // Atomic because the clock lambda can run on a server thread while the loop stores new
    // offsets.
    std::atomic<std::int64_t> offset_ms{0};
    auto base = std::chrono::steady_clock::now();
    // The cache reads this clock instead of real time, so the age follows offset_ms with no
    // waiting.
    proxy_tcode_output::testing::set_cache_clock([&] { return base + std::chrono::milliseconds(offset_ms.load()); });

    // The first listing probes once and stores its result at offset 0.
    auto first = ports();
    ASSERT_EQ(board.identify_count(), 1u);
    // A step rising by one identify means the board was probed again. Only fresh values "1" and
    // "true" bypass the cache; "TRUE", "yes" and "0" do not. At 8000 ms the entry is exactly 8 s
    // old and is replaced, now stored at 8000, so 15999 is still cached and 16000 probes again.
    struct Step {
        std::int64_t at_ms;
        const char* query;
        std::size_t identifies_after;
    } steps[] = {
        {1000, "", 1},
        {7900, "", 1},  // cached
        {7900, "?fresh=TRUE", 1},
        {7900, "?fresh=yes", 1},
        {7900, "?fresh=0&x=1", 1},  // not "1" or "true"
        {8000, "", 2},              // 8 s old: listed anew (and stored at 8 s)
        {8000, "?fresh=1", 3},
        {8000, "?fresh=true", 4},
        {15999, "", 4},
        {16000, "", 5},
    };
    for (const auto& s : steps) {
        offset_ms = s.at_ms;
        // Each answer equals the first list, cached or not, because the board never changes.
        EXPECT_EQ(ports(s.query), first) << s.at_ms << s.query;
        EXPECT_EQ(board.identify_count(), s.identifies_after) << s.at_ms << s.query;
    }
}

// A repeated fresh key is refused with 400 before any listing, and the body starts with the query
// reader's error text.
TEST_F(Listing, FreshGivenTwiceIsRefusedByTheQueryReader) {
    fakes::list_ports_as({});
    auto r = get("/tcode/ports?fresh=1&fresh=1");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
}

// A throwing enumerator gives an empty list that is cached: the second call comes within the cache
// age, so the enumerator runs only once.
TEST_F(Listing, AFailedEnumerationAnswersAnEmptyListAndCachesIt) {
    std::atomic<int> calls{0};
    platform::set_serial_port_enumerator([&]() -> platform::SerialPortList {
        ++calls;
        throw std::runtime_error("listing blew up");
    });
    EXPECT_EQ(ports(), json::array());
    EXPECT_EQ(ports(), json::array());
    EXPECT_EQ(calls.load(), 1);
    // The gate was released on the way out.
    EXPECT_TRUE(proxy_tcode_output::SERIAL_GATE().try_lock());
    proxy_tcode_output::SERIAL_GATE().unlock();
}

// The enumerator returns an error message instead of ports: the message is logged with the
// available_ports prefix and the answer is empty.
TEST_F(Listing, AListingErrorIsLoggedAndGivesAnEmptyList) {
    platform::set_serial_port_enumerator([] { return platform::SerialPortList(std::string("Permission denied")); });
    EXPECT_EQ(ports(), json::array());
    EXPECT_TRUE(fakes::log_contains("[tcode-out] available_ports error: Permission denied"));
}

// The fast probe identifies none of the three, so the deep pass runs. It stops once it identifies
// the late board, so quiet gets only the fast probe's identify, and the identified board is placed
// after the others.
TEST_F(Listing, DeepPassFindsABoardThatResetsOnOpenAndMovesItLast) {
    PtyBoard late(resets_on_open());
    PtyBoard quiet(silent());
    PtyBoard held;
    auto holder = platform::SerialPort::open(held.path(), 200ms);
    ASSERT_TRUE(std::holds_alternative<platform::SerialPort>(holder));
    // Listing order is late, held, quiet; in the expected result, late comes last.
    fakes::list_ports_as({usb_port(late.path(), 0x1A86, 0x7523, "Late"), usb_port(held.path()),
                          usb_port(quiet.path(), 0x1A86, 0x7523, "Quiet")});

    auto list = ports();
    EXPECT_EQ(list,
              json::array({
                  device(held.path(), "Fake Board", "Device or resource busy", {}, false, true),
                  device(quiet.path(), "Quiet", "opened, no T-Code identify response", {}, false, false, true),
                  device(late.path(), "TCode v0.3 SR6", "TCode v0.3 SR6", {"L0", "L1", "L2", "R0", "R1", "R2", "V0"}),
              }));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] " + late.path() + " opened but did not answer the T-Code identify"));
    EXPECT_TRUE(fakes::log_contains(
        "[tcode-out] fast probe found nothing, deep-probing 3 port(s) for a board that resets on open"));
    EXPECT_TRUE(fakes::log_contains("[tcode-out] deep probe identified TCode v0.3 SR6 at " + late.path()));
    // The blocked port was tried again and skipped without a line; the pass ended at the board.
    EXPECT_EQ(fakes::log_count("could not be opened"), 1u);
    EXPECT_EQ(quiet.identify_count(), 1u);
    // Asked by the fast probe, then again by the deep pass after it opened the port anew. (The
    // board's own count of opens can miss a close and reopen that come within a few ms of each
    // other while its thread waits for a core, so the identifies are what is counted.)
    EXPECT_GE(late.identify_count(), 2u);
    EXPECT_GE(late.opens(), 1u);
    // The deep pass closed the port after identifying the board, so it opens again here.
    EXPECT_TRUE(std::holds_alternative<platform::SerialPort>(platform::SerialPort::open(late.path(), 50ms)));
}

TEST_F(Listing, FastProbeAndDeepPassTakeDifferentInfoLines) {
    // A lone "D" line: the fast probe takes it (leaving nothing), the deep probe skips it.
    PtyBoard fast({Mode::Board, "D\nTCode OSR2\n"});
    fakes::list_ports_as({usb_port(fast.path())});
    // With the "D" line taken and nothing left, info is empty, the name falls back to "T-Code
    // device" and only L0 and V0 are listed.
    EXPECT_EQ(ports(), json::array({device(fast.path(), "T-Code device", "", {"L0", "V0"})}));

    PtyBoard late(resets_on_open("D\nTCode OSR2\n"));
    fakes::list_ports_as({usb_port(late.path())});
    // The deep probe passes over "D" and reads the OSR2 line, which adds R0; fresh=1 keeps the
    // first list from answering.
    EXPECT_EQ(ports("?fresh=1"), json::array({device(late.path(), "TCode OSR2", "TCode OSR2", {"L0", "R0", "V0"})}));
}

// 5000 bytes of non-T-Code text with no line end still give one entry, flagged unidentified.
TEST_F(Listing, ADeviceThatFloodsOtherTextIsListedSilent) {
    PtyBoard chatty(answering(std::string(5000, 'x')));
    fakes::list_ports_as({usb_port(chatty.path(), 1, 2, "Chatty")});
    // Calls the enumeration directly, without going through the HTTP route.
    auto list = proxy_tcode_output::enumerate_blocking();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].unidentified);
}

// The connected board is described from the stored connect record rather than probed, and the
// silent neighbour does not start a deep pass.
TEST_F(Listing, AConnectedPortIsListedFromItsRecordAndKeepsTheDeepPassAway) {
    PtyBoard board(answering("TCode v0.3 SSR1\n"));
    PtyBoard quiet(silent());
    fakes::list_ports_as({usb_port(quiet.path()), usb_port(board.path())});
    ASSERT_EQ(connect(board.path())["info"], "TCode v0.3 SSR1");
    // Identify count right after the connect, used to show the listing adds none.
    auto identifies = board.identify_count();

    auto list = ports();
    EXPECT_EQ(entry(list, board.path()), device(board.path(), "TCode v0.3 SSR1", "TCode v0.3 SSR1", {"L0", "V0"}));
    EXPECT_TRUE(entry(list, quiet.path())["unidentified"]);
    EXPECT_EQ(board.identify_count(), identifies);  // not probed
    EXPECT_FALSE(fakes::log_contains("deep-probing"));
}

// At the product's own durations: 2.5 s of cycles per candidate within a 6 s budget.
TEST(ListingDeepPassBudget, FourSilentCandidatesStopBeforeTheFourth) {
    // Four silent ports: a fast probe of each, then 2.5 s of deep cycles per candidate. The budget
    // is checked before each candidate: after two it stands at 5 s and a third starts, after three
    // it stands at 7.5 s and the fourth is skipped.
    PtyBoard a(silent()), b(silent()), c(silent()), d(silent());
    fakes::list_ports_as({usb_port(a.path()), usb_port(b.path()), usb_port(c.path()), usb_port(d.path())});
    auto t0 = std::chrono::steady_clock::now();
    auto list = proxy_tcode_output::enumerate_blocking();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(list.size(), 4u);
    for (const auto& e : list) EXPECT_TRUE(e.unidentified);
    EXPECT_TRUE(fakes::log_contains("[tcode-out] deep-probe pass budget spent, stopping early"));
    // The fast probe sent one identify to each; the deep pass cycled on the first three only,
    // about every 250 ms for 2.5 s.
    for (auto* p : {&a, &b, &c}) {
        // One identify from the fast probe plus about ten deep cycles at 250 ms over 2.5 s, with
        // some slack for scheduling.
        EXPECT_GE(p->identify_count(), 8u);
        EXPECT_LE(p->identify_count(), 12u);
    }
    // The fourth port got only the fast probe's identify.
    EXPECT_EQ(d.identify_count(), 1u);
    // Four fast probes of at least 200 ms plus three full 2.5 s deep cycles; the 2 s margin on the
    // next line bounds the overhead.
    EXPECT_GE(took, 4 * 200ms + 3 * 2500ms);
    EXPECT_LT(took, 4 * 200ms + 3 * 2500ms + 2s);
}
