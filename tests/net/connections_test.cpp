// The bounds of a listener's live connections: in all, by peer address, and the descriptors a
// listener leaves to the others; through real connections to a switched server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/clients.hpp"
#include "net/connections.hpp"
#include "net/runtime.hpp"
#include "net/switched_server.hpp"

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(ConnectionRegistry, CountsInAllAndByPeerAndFreesASlotWhenItGoes) {
    auto registry = std::make_shared<net::ConnectionRegistry>(net::ConnectionLimits{3, 2, net::Reserve::games});
    std::vector<net::ConnectionSlot> held;
    struct Case {
        const char* peer;
        const char* refused;  // nullptr: admitted
    };
    for (const Case& c : {Case{"127.0.0.1", nullptr}, Case{"127.0.0.1", nullptr},
                          Case{"127.0.0.1", "too many connections from this address"}, Case{"127.0.0.2", nullptr},
                          Case{"127.0.0.3", "too many connections"}}) {
        // Descriptor 3 lies far below any soft limit less its reserve, so only the two counts can
        // refuse here.
        auto admission = registry->admit(addr(c.peer), 3);
        if (c.refused) {
            EXPECT_FALSE(admission.slot) << c.peer;
            EXPECT_STREQ(admission.refused, c.refused) << c.peer;
        } else {
            ASSERT_TRUE(admission.slot) << c.peer << ": " << admission.refused;
            // A slot counts as live while it exists, so the admitted slots are kept in the vector
            // for as long as they should count.
            held.push_back(std::move(*admission.slot));
        }
    }
    EXPECT_EQ(registry->live(), 3u);
    EXPECT_EQ(registry->live_from(addr("127.0.0.1")), 2u);
    held.erase(held.begin());  // one of 127.0.0.1's connections ends
    EXPECT_EQ(registry->live(), 2u);
    EXPECT_EQ(registry->live_from(addr("127.0.0.1")), 1u);
    auto again = registry->admit(addr("127.0.0.3"), 3);
    EXPECT_TRUE(again.slot);
    // A moved slot is released once, by its last holder.
    net::ConnectionSlot moved = std::move(*again.slot);
    // Resetting the moved-from optional leaves the count at 3, because the slot's place went with
    // the move.
    again.slot.reset();
    EXPECT_EQ(registry->live(), 3u);
    held.clear();
    // Assigning an empty slot releases the one the variable held, which brings the count to zero.
    moved = net::ConnectionSlot();
    EXPECT_EQ(registry->live(), 0u);
    EXPECT_EQ(registry->live_from(addr("127.0.0.3")), 0u);
}

TEST(ConnectionRegistry, ADescriptorInTheReserveIsRefused) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const std::size_t soft = lim.rlim_cur;
    for (auto reserve : {net::Reserve::games, net::Reserve::bridge}) {
        // Limits of zero do not stop the admission checked next, so only the descriptor reserve
        // can refuse in this registry.
        auto registry = std::make_shared<net::ConnectionRegistry>(net::ConnectionLimits{0, 0, reserve});
        const std::size_t kept = net::reserved_descriptors(reserve, soft);
        // The descriptors below the soft limit are 0 to soft-1, and the top kept ones are held
        // back. For example, with soft 1024 and 16 kept, 1007 is admitted and 1008 is refused.
        const int last_free = static_cast<int>(soft - kept) - 1;
        EXPECT_TRUE(registry->admit(addr("127.0.0.1"), last_free).slot);
        auto refused = registry->admit(addr("127.0.0.1"), last_free + 1);
        EXPECT_FALSE(refused.slot);
        EXPECT_STREQ(refused.refused, "descriptor reserve");
    }
    // The games leave more to the others than the bridge does, within bounds at any limit.
    for (std::size_t limit : {32u, 256u, 1024u, 1048576u}) {
        // For every limit, from 32 up to 1048576, the games reserve more than the bridge, at most
        // 64, while the bridge keeps at least 4.
        EXPECT_GT(net::reserved_descriptors(net::Reserve::games, limit),
                  net::reserved_descriptors(net::Reserve::bridge, limit));
        EXPECT_LE(net::reserved_descriptors(net::Reserve::games, limit), 64u);
        EXPECT_GE(net::reserved_descriptors(net::Reserve::bridge, limit), 4u);
    }
}

// A client socket from a chosen loopback address.
tcp::socket connect_from(asio::io_context& io, const char* source, std::uint16_t port) {
    // Binding a chosen 127.0.0.x source gives each address its own peer count at the server; port
    // 0 lets the system pick the source port.
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(addr(source), 0));
    s.connect(tcp::endpoint(addr("127.0.0.1"), port));
    return s;
}

// True when the server closes the connection within the period.
bool closed_by_server(tcp::socket& s, std::chrono::milliseconds within) {
    pollfd p{s.native_handle(), POLLIN, 0};
    // A timeout or a poll error reads as still open.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char c;
    // An end of stream (0) or an error such as a reset (-1) means closed. MSG_PEEK leaves any byte
    // that did arrive unread, and a byte means the connection is still open.
    return ::recv(s.native_handle(), &c, 1, MSG_PEEK) <= 0;
}

// The accept callback fills this on the server's threads while the test thread empties it, hence
// the mutex. Dropping a pair closes its socket and frees its slot.
struct Held {
    std::mutex mutex;
    std::vector<std::pair<tcp::socket, net::ConnectionSlot>> connections;
    void drop_all() {
        std::lock_guard lock(mutex);
        connections.clear();
    }
};

TEST(SwitchedServer, PastItsBoundsAConnectionIsClosedAtOnceWithBoundedLines) {
    net::start_runtime();
    auto held = std::make_shared<Held>();
    net::SwitchedServer server({
        .area = "[unit-bounds]",
        .limits = {3, 2, net::Reserve::games},
        .address = [] { return addr("127.0.0.1"); },
        .accept =
            [held](tcp::socket socket, net::ConnectionSlot slot) {
                std::lock_guard lock(held->mutex);
                held->connections.emplace_back(std::move(socket), std::move(slot));
            },
        .started = {},
        .stopping = {},
        .stopped = {},
    });
    // Port 0 lets the system choose. The result holds an error text only when enabling failed.
    auto started = asio::co_spawn(net::new_strand(), server.enable(0), asio::use_future).get();
    ASSERT_FALSE(started) << *started;
    const std::uint16_t port = server.local_port().value();

    asio::io_context io;
    std::vector<tcp::socket> kept;
    kept.push_back(connect_from(io, "127.0.0.1", port));
    kept.push_back(connect_from(io, "127.0.0.1", port));
    auto third_from_one = connect_from(io, "127.0.0.1", port);
    EXPECT_TRUE(closed_by_server(third_from_one, 2000ms)) << "a third connection from one address stays open";
    kept.push_back(connect_from(io, "127.0.0.2", port));
    // Waits for the accept callbacks to hold their slots before the open connections are checked
    // and the total is tested.
    ASSERT_TRUE(fakes::eventually([&] { return server.connections().live() == 3; }));
    for (auto& s : kept) EXPECT_FALSE(closed_by_server(s, 50ms));
    auto fourth = connect_from(io, "127.0.0.3", port);
    EXPECT_TRUE(closed_by_server(fourth, 2000ms)) << "a fourth connection in all stays open";

    // A flood of refused connections writes a line now and then, not one each.
    for (int i = 0; i < 200; ++i) {
        auto s = connect_from(io, "127.0.0.4", port);
        EXPECT_TRUE(closed_by_server(s, 2000ms));
    }
    EXPECT_TRUE(fakes::log_contains("[unit-bounds] refused a connection from 127.0.0.1:"));
    EXPECT_TRUE(fakes::log_contains(": too many connections from this address"));
    EXPECT_LE(fakes::log_count("[unit-bounds] refused a connection"), 5u);

    // Once the held connections end, the listener takes new ones again.
    held->drop_all();
    ASSERT_TRUE(fakes::eventually([&] { return server.connections().live() == 0; }));
    auto later = connect_from(io, "127.0.0.3", port);
    EXPECT_FALSE(closed_by_server(later, 200ms));
    ASSERT_TRUE(fakes::eventually([&] { return server.connections().live() == 1; }));
    // The listener is disabled first, and then the connection accepted after the drop is let go as
    // well.
    asio::co_spawn(net::new_strand(), server.disable(), asio::use_future).get();
    held->drop_all();
}

}  // namespace
