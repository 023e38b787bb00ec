// Latency figures of the helper next to anchors measured in the same run, on loopback:
//   a plain TCP round trip (1 byte each way, blocking sockets),
//   a WebSocket echo on the helper's own WebSocket layer,
//   one HTTP request on a fresh connection to nginx (when --nginx PORT names one), same client.
// Each row: figure, its median, the anchor and the ratio. Rows go to standard error as
// "ROW\t<figure>\t<value>\t<unit>\t<anchor>\t<anchor value>" for bench/run, which prints the table.
//   anchor_bench [--nginx PORT] [--rounds N]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "fakes/clients.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"

using clock_type = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using nlohmann::json;

namespace {

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double measure(int rounds, F&& once) {
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds / 10; ++i) once();  // warm-up
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = clock_type::now();
        once();
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    return median_us(std::move(us));
}

void row(const char* figure, double value, const char* anchor, double anchor_value) {
    std::fprintf(stderr, "ROW\t%s\t%.1f\tus\t%s\t%.1f\n", figure, value, anchor, anchor_value);
}

// Anchor 1: a blocking TCP echo of one byte.
double tcp_round_trip(int rounds) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    std::thread server([&] {
        tcp::socket s(io);
        acceptor.accept(s);
        s.set_option(tcp::no_delay(true));
        std::array<char, 1> b{};
        boost::system::error_code ec;
        while (boost::asio::read(s, boost::asio::buffer(b), ec) == 1) boost::asio::write(s, boost::asio::buffer(b), ec);
    });
    tcp::socket c(io);
    c.connect(acceptor.local_endpoint());
    c.set_option(tcp::no_delay(true));
    std::array<char, 1> b{'x'};
    const double us = measure(rounds, [&] {
        boost::asio::write(c, boost::asio::buffer(b));
        boost::asio::read(c, boost::asio::buffer(b));
    });
    c.close();
    server.join();
    return us;
}

// Anchor 2: the helper's WebSocket layer echoing text frames, on the shared run time.
boost::asio::awaitable<void> echo(std::shared_ptr<net::WebSocket> ws) {
    while (auto m = co_await ws->read()) {
        if (!co_await ws->write_text(m->data)) break;
    }
}

boost::asio::awaitable<void> echo_accept(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto socket = co_await acceptor->async_accept(boost::asio::any_io_executor(net::new_strand()),
                                                      boost::asio::use_awaitable);
        net::set_nodelay(socket);
        auto ex = socket.get_executor();
        boost::asio::co_spawn(
            ex,
            [s = std::move(socket)]() mutable -> boost::asio::awaitable<void> {
                auto ws = co_await net::WebSocket::accept(std::move(s));
                if (ws) co_await echo(ws);
            },
            boost::asio::detached);
    }
}

double ws_echo(int rounds) {
    auto bound = net::bind_tcp("127.0.0.1", 0);
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(std::get<tcp::acceptor>(bound)));
    const auto port = acceptor->local_endpoint().port();
    boost::asio::co_spawn(acceptor->get_executor(), echo_accept(acceptor), boost::asio::detached);
    fakes::WsClient c;
    c.connect(port, "/");
    const std::string msg = R"([{"Ping":{"Id":1}}])";
    return measure(rounds, [&] {
        c.send_text(msg);
        c.read();
    });
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5000;
    unsigned nginx = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--nginx") == 0) nginx = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    net::start_runtime();
    sorv_test::TempDir dir;
    auto proxy = fakes::start_proxy(&dir);

    const double tcp = tcp_round_trip(rounds * 4);
    const double ws = ws_echo(rounds);
    row("WebSocket echo (helper's WebSocket layer)", ws, "TCP round trip", tcp);

    // Buttplug: Ping -> Ok of one game, and a game's VibrateCmd until the page has it.
    fakes::WsClient page;
    page.connect(proxy.bridge, "/game-link?token=" + proxy.token);
    boost::asio::io_context io;
    std::uint16_t bp_port = 0;
    {
        tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
        bp_port = a.local_endpoint().port();
    }
    page.send_text(R"({"type":"enable","port":)" + std::to_string(bp_port) + "}");
    page.read();
    fakes::WsClient game;
    game.connect(bp_port, "/");
    game.send_text(R"([{"RequestServerInfo":{"Id":1,"ClientName":"bench","MessageVersion":3}}])");
    game.read();
    const double ping = measure(rounds, [&] {
        game.send_text(R"([{"Ping":{"Id":2}}])");
        game.read();
    });
    row("Buttplug Ping -> Ok (game socket)", ping, "WebSocket echo", ws);
    const double to_page = measure(rounds, [&] {
        game.send_text(R"([{"VibrateCmd":{"Id":3,"DeviceIndex":0,"Speeds":[{"Index":0,"Speed":0.5}]}}])");
        page.read();  // the command
        game.read();  // its Ok
    });
    row("Buttplug VibrateCmd -> page (+ Ok to game)", to_page, "2 x WebSocket echo", 2 * ws);

    // HTTP on a fresh connection each time, the same client for all.
    const int http_rounds = std::max(200, rounds / 5);
    const double toys = measure(http_rounds, [&] { fakes::http_request(proxy.emulator, "GET", "/GetToys"); });
    const double vibrate = measure(http_rounds, [&] { fakes::http_request(proxy.emulator, "GET", "/Vibrate?v=5"); });
    const double health =
        measure(http_rounds, [&] { fakes::http_request(proxy.bridge, "GET", "/healthz", proxy.auth()); });
    const double post = measure(http_rounds, [&] {
        fakes::http_request(proxy.emulator, "POST", "/command", {{"content-type", "application/json"}},
                            R"({"command":"Function","action":"Vibrate:10","timeSec":0,"apiVer":1})");
    });
    if (nginx != 0) {
        const double ng = measure(http_rounds, [&] { fakes::http_request(static_cast<std::uint16_t>(nginx), "GET", "/"); });
        row("Lovense GET /GetToys, fresh connection", toys, "nginx static 200, fresh connection", ng);
        row("Lovense GET /Vibrate?v=5, fresh connection", vibrate, "nginx static 200, fresh connection", ng);
        row("Lovense POST /command Function, fresh conn.", post, "nginx static 200, fresh connection", ng);
        row("bridge GET /healthz, fresh connection", health, "nginx static 200, fresh connection", ng);
    } else {
        row("Lovense GET /GetToys, fresh connection", toys, "TCP round trip", tcp);
        row("bridge GET /healthz, fresh connection", health, "TCP round trip", tcp);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
