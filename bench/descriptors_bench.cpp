// Idle connections against the descriptor limit, on loopback: the helper's servers run in a child
// process whose soft descriptor limit this program lowers from outside, as a user's system or
// another tool may. Two rounds:
//   1. limit 1,024, 1,100 idle connections held on each game port at once (Lovense emulator:
//      connect only; Buttplug: the upgrade request, then silence; Handy: connect only; T-Code:
//      connect only);
//   2. limit 256, 400 WebSocket upgrades to the Buttplug port with a foreign site's Origin, as
//      a page of any site can open.
// In each round, while the connections are held: GET "/healthz" on the bridge (median and
// slowest of 20) and whether a new "/game-link" opens. It stops by itself.
//   descriptors_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "child_helper.hpp"
#include "fakes/clients.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"
#include "net/connections.hpp"

using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

// Idle connections to a port; `hello` is sent on each once connected.
std::vector<tcp::socket> hold(boost::asio::io_context& io, std::uint16_t port, int n, const std::string& hello = {}) {
    std::vector<tcp::socket> held;
    for (int i = 0; i < n; ++i) {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
        if (ec) continue;
        if (!hello.empty()) boost::asio::write(s, boost::asio::buffer(hello), ec);
        held.push_back(std::move(s));
    }
    return held;
}

std::string upgrade_request(std::uint16_t port, const std::string& origin) {
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
}

void measure(const char* round, const bench::ChildHelper& child) {
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = clock_type::now();
        const auto r = fakes::http_request(static_cast<std::uint16_t>(child.bridge), "GET", "/healthz");
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (r.status != 200) ++failed;
    }
    std::sort(ms.begin(), ms.end());
    bool link_opens = false;
    try {
        auto page = fakes::connect_page(static_cast<std::uint16_t>(child.bridge), child.token);
        link_opens = !page->ended();
    } catch (const std::exception&) {
    }
    std::fprintf(stderr,
                 "%s: /healthz median %.2f ms, slowest %.2f ms, %d of 20 failed; new /game-link %s; helper alive %s\n",
                 round, ms[ms.size() / 2], ms.back(), failed, link_opens ? "opens" : "FAILS",
                 ::waitpid(child.pid, nullptr, WNOHANG) == 0 ? "yes" : "NO");
}

void set_limit(pid_t pid, rlim_t soft) {
    rlimit now{};
    ::prlimit(pid, RLIMIT_NOFILE, nullptr, &now);
    rlimit lowered{soft, now.rlim_max};
    if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0) std::perror("prlimit");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--serve") return bench::serve_child(std::atoi(argv[2]));
    net::raise_descriptor_limit();
    sorv_test::TempDir home;
    auto child = bench::start_child(argv[0], home.path().string(), "descriptors_bench");
    if (!child) return 1;
    const auto bridge = static_cast<std::uint16_t>(child->bridge);
    auto page = fakes::connect_page(bridge, child->token);
    const std::uint16_t buttplug = fakes::free_port(), handy = fakes::free_port(), tcode = fakes::free_port();
    page->send_json({{"type", "enable"}, {"port", buttplug}});
    page->send_json({{"type", "handy-emu-enable"}, {"port", handy}});
    page->send_json({{"type", "tcode-enable"}, {"port", tcode}});
    for (int i = 0; i < 3; ++i) page->next(std::chrono::seconds(5));

    boost::asio::io_context io;
    {
        set_limit(child->pid, 1024);
        std::vector<std::vector<tcp::socket>> held;
        held.push_back(hold(io, static_cast<std::uint16_t>(child->emulator), 1100));
        held.push_back(hold(io, buttplug, 1100, upgrade_request(buttplug, "")));
        held.push_back(hold(io, handy, 1100));
        held.push_back(hold(io, tcode, 1100));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measure("limit 1024, 1,100 idle connections on each game port", *child);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        set_limit(child->pid, 256);
        auto held = hold(io, buttplug, 400, upgrade_request(buttplug, "https://foreign.example"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measure("limit 256, 400 foreign-page WebSockets on the Buttplug port", *child);
    }
    page.reset();
    child->stop();
    return 0;
}
