// Latency figures of the helper next to anchors measured in the same run, on loopback:
//   a plain TCP round trip (1 byte each way, blocking sockets),
//   a WebSocket echo on the helper's own WebSocket layer,
//   one HTTP request on a fresh connection to nginx (when --nginx PORT names one), same client,
//   a minimal forwarder of the same roads as the helper's (below), measured by the same clients:
//   a game's Lovense POST "/command" or Buttplug VibrateCmd until the page's WebSocket has the frame.
// Each row: figure, its median or p99, the anchor and the ratio. Rows go to standard error as
// "ROW\t<figure>\t<value>\t<unit>\t<anchor>\t<anchor value>" for bench/run, which prints the table.
//   anchor_bench [--nginx PORT] [--rounds N] [--only lovense|buttplug]
//       --only: just that road's rows beside the forwarder's (for a profile of one road)
// Two more modes, for the throughput rows of bench/run:
//   anchor_bench --forwarder                 runs the forwarder, prints its port, serves until killed
//   anchor_bench --drain-page WS_PORT POST_PORT TARGET [TOKEN]
//       a page on ws://127.0.0.1:WS_PORT/TARGET that reads frames as fast as they come; prints
//       "ready" once a POST "/command" to POST_PORT reached it; the frame count on standard error
//       on SIGUSR1 and, before it ends, on SIGTERM
//
// The forwarder: Beast on one io_context run by one thread, no logging. HTTP/1.1 keep-alive; a
// POST "/command" body is parsed as JSON and its "Vibrate:N" action goes to the page as
// {"action":"vibrate","intensity":N*5,"lovense":true}, answered {"code":200,"type":"OK"}. A
// WebSocket upgrade on "/page" makes the page (the newest wins), on "/game" a game whose Buttplug
// messages are parsed and each command goes to the page as {"cmd":..,"data":..,"type":"buttplug-cmd"},
// answered [{"Ok":{"Id":..}}]. Frames to the page wait in one queue, written in order.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "child_helper.hpp"
#include "fakes/clients.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"
#include "proxy/quest.hpp"

using clock_type = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using nlohmann::json;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Microseconds: the median and the 99th percentile of the rounds.
struct Stats {
    double median = 0, p99 = 0;
};

Stats stats_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double since_us(clock_type::time_point t0) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

// Times whole rounds of `once`.
template <class F>
Stats measure_stats(int rounds, F&& once) {
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds / 10; ++i) once();  // warm-up
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = clock_type::now();
        once();
        us.push_back(since_us(t0));
    }
    return stats_us(std::move(us));
}

template <class F>
double measure(int rounds, F&& once) {
    return measure_stats(rounds, std::forward<F>(once)).median;
}

// Rounds of several roads taken in turn (each round starts at the next road), so that the helper's
// roads and their anchors meet the same machine: a shared machine's load and its cores' sleep
// states change from second to second. Each part returns the microseconds it measured.
std::vector<Stats> measure_in_turn(int rounds, const std::vector<std::function<double()>>& parts) {
    std::vector<std::vector<double>> us(parts.size());
    for (auto& u : us) u.reserve(rounds);
    for (int i = 0; i < rounds / 10; ++i)
        for (const auto& part : parts) part();  // warm-up
    for (int i = 0; i < rounds; ++i)
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const std::size_t j = (k + static_cast<std::size_t>(i)) % parts.size();
            us[j].push_back(parts[j]());
        }
    std::vector<Stats> out;
    for (auto& u : us) out.push_back(stats_us(std::move(u)));
    return out;
}

// A whole call of f, timed.
template <class F>
std::function<double()> timed(F f) {
    return [f = std::move(f)]() mutable {
        const auto t0 = clock_type::now();
        f();
        return since_us(t0);
    };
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

// ---- The forwarder (see the top of the file).
using tuple_awaitable_t = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
constexpr tuple_awaitable_t tuple_awaitable{};
using ws_stream = websocket::stream<beast::tcp_stream>;

class Forwarder {
public:
    Forwarder() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void run() { io_.run(); }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(tuple_awaitable);
            if (ec) co_return;
            s.set_option(tcp::no_delay(true));
            boost::asio::co_spawn(io_, session(std::move(s)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buf, req, tuple_awaitable);
            if (ec) co_return;
            if (websocket::is_upgrade(req)) {
                auto ws = std::make_shared<ws_stream>(std::move(stream));
                auto [aec] = co_await ws->async_accept(req, tuple_awaitable);
                if (aec) co_return;
                if (req.target() == "/page")
                    co_await page_session(ws);
                else if (req.target() == "/game")
                    co_await game_session(ws);
                co_return;
            }
            http::response<http::string_body> res{http::status::not_found, req.version()};
            if (req.method() == http::verb::post && req.target() == "/command") {
                res.result(http::status::ok);
                res.set(http::field::content_type, "application/json");
                res.body() = lovense_command(req.body());
            }
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, m] = co_await http::async_write(stream, res, tuple_awaitable);
            if (wec || !req.keep_alive()) co_return;
        }
    }

    // The Lovense game-mode command: its answer; a "Vibrate:N" action goes to the page.
    std::string lovense_command(const std::string& body) {
        const json j = json::parse(body, nullptr, false);
        if (!j.is_object()) return R"({"code":400,"type":"ERROR"})";
        const auto action = j.find("action");
        if (action == j.end() || !action->is_string()) return R"({"code":400,"type":"ERROR"})";
        const std::string& a = action->get_ref<const std::string&>();
        if (a.rfind("Vibrate:", 0) == 0) {
            long level = 0;
            std::from_chars(a.data() + 8, a.data() + a.size(), level);
            to_page(
                json{{"action", "vibrate"}, {"intensity", std::clamp(level * 5, 0L, 100L)}, {"lovense", true}}.dump());
        }
        return R"({"code":200,"type":"OK"})";
    }

    void to_page(std::string frame) {
        if (!page_) return;
        out_.push_back(std::move(frame));
        if (writing_) return;
        writing_ = true;  // before the writer starts: one writer at a time
        boost::asio::co_spawn(io_, page_writer(page_), boost::asio::detached);
    }

    boost::asio::awaitable<void> page_writer(std::shared_ptr<ws_stream> ws) {
        while (!out_.empty() && ws == page_) {
            std::string frame = std::move(out_.front());
            out_.pop_front();
            auto [ec, n] = co_await ws->async_write(boost::asio::buffer(frame), tuple_awaitable);
            if (ec) break;
        }
        if (!out_.empty() && page_ && page_ != ws) {
            boost::asio::co_spawn(io_, page_writer(page_), boost::asio::detached);  // a newer page's frames
        } else {
            writing_ = false;
        }
    }

    boost::asio::awaitable<void> page_session(std::shared_ptr<ws_stream> ws) {
        ws->text(true);
        page_ = ws;
        out_.clear();
        beast::flat_buffer buf;
        for (;;) {  // nothing is expected from the page; the read answers pings and closes
            auto [ec, n] = co_await ws->async_read(buf, tuple_awaitable);
            if (ec) break;
            buf.clear();
        }
        if (page_ == ws) page_.reset();
    }

    boost::asio::awaitable<void> game_session(std::shared_ptr<ws_stream> ws) {
        ws->text(true);
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buf, tuple_awaitable);
            if (ec) co_return;
            json messages = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            buf.clear();
            if (!messages.is_array()) continue;
            json replies = json::array();
            for (auto& m : messages) {
                if (!m.is_object() || m.size() != 1) continue;
                auto it = m.begin();
                const std::uint64_t id = it->is_object() ? it->value("Id", std::uint64_t{0}) : 0;
                if (it.key().size() > 3 && it.key().compare(it.key().size() - 3, 3, "Cmd") == 0)
                    to_page(json{{"cmd", it.key()}, {"data", std::move(*it)}, {"type", "buttplug-cmd"}}.dump());
                replies.push_back(json{{"Ok", {{"Id", id}}}});
            }
            const std::string reply = replies.dump();
            auto [wec, m] = co_await ws->async_write(boost::asio::buffer(reply), tuple_awaitable);
            if (wec) co_return;
        }
    }

    boost::asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::shared_ptr<ws_stream> page_;
    std::deque<std::string> out_;
    bool writing_ = false;
};

// ---- The clients, the same for the helper and the forwarder.
const std::string kLovenseBody = R"({"command":"Function","action":"Vibrate:10","timeSec":0,"apiVer":1})";

// A keep-alive HTTP/1.1 client that posts the Lovense command, one request at a time.
class KeepAlivePoster {
public:
    explicit KeepAlivePoster(std::uint16_t port) : stream_(io_) {
        stream_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        stream_.socket().set_option(tcp::no_delay(true));
        req_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req_.set(http::field::content_type, "application/json");
        req_.body() = kLovenseBody;
        req_.prepare_payload();
    }
    void write() { http::write(stream_, req_); }
    // The answer's status.
    unsigned read() {
        http::response<http::string_body> res;
        http::read(stream_, buf_, res);
        return res.result_int();
    }

private:
    boost::asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_{http::verb::post, "/command", 11};
};

// POST "/command" until the page's frame is in (the answer read after it).
std::function<double()> lovense_to_page(KeepAlivePoster& poster, fakes::WsClient& page) {
    return [&poster, &page] {
        const auto t0 = clock_type::now();
        poster.write();
        if (!page.read()) throw std::runtime_error("the page had no frame");
        const double us = since_us(t0);
        poster.read();
        return us;
    };
}

// A game's VibrateCmd until the page's frame is in (the game's Ok read after it).
std::function<double()> vibrate_to_page(fakes::WsClient& game, fakes::WsClient& page) {
    return [&game, &page] {
        const auto t0 = clock_type::now();
        game.send_text(R"([{"VibrateCmd":{"Id":3,"DeviceIndex":0,"Speeds":[{"Index":0,"Speed":0.5}]}}])");
        if (!page.read()) throw std::runtime_error("the page had no frame");
        const double us = since_us(t0);
        game.read();
        return us;
    };
}

void row_p(const char* figure, const char* which, double value, const char* anchor, double anchor_value) {
    const std::string f = std::string(figure) + ", " + which, a = std::string(anchor) + ", " + which;
    row(f.c_str(), value, a.c_str(), anchor_value);
}

// ---- The page for the throughput rows: reads frames as fast as they come, on a thread of its own.
int drain_page(std::uint16_t ws_port, std::uint16_t post_port, const std::string& target, const std::string& token) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    sigaddset(&term, SIGUSR1);                   // prints the count and goes on
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // every thread: only sigwait below takes them

    boost::asio::io_context io;
    ws_stream ws(io);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), ws_port));
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    if (!token.empty())
        ws.set_option(websocket::stream_base::decorator(
            [token](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
    ws.handshake("127.0.0.1:" + std::to_string(ws_port), target);
    std::atomic<std::uint64_t> frames{0};
    std::thread reader([&] {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        for (;;) {
            ws.read(buf, ec);
            if (ec) return;
            buf.clear();
            frames.fetch_add(1, std::memory_order_relaxed);
        }
    });
    reader.detach();

    // Ready once a command went through: a session may register a moment after its upgrade.
    KeepAlivePoster poster(post_port);
    const auto end = clock_type::now() + std::chrono::seconds(5);
    while (frames.load() == 0 && clock_type::now() < end) {
        poster.write();
        poster.read();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (frames.load() == 0) {
        std::fprintf(stderr, "drain-page: no frame reached the page\n");
        std::_Exit(1);  // the reader thread still uses this frame's stream
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        sigwait(&term, &sig);
        std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(frames.load()));
        std::fflush(stderr);
        if (sig != SIGUSR1) std::_Exit(0);
    }
}

int run_forwarder() {
    Forwarder f;
    std::printf("%u\n", static_cast<unsigned>(f.port()));
    std::fflush(stdout);
    f.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--forwarder") == 0) return run_forwarder();
    if (argc >= 5 && std::strcmp(argv[1], "--drain-page") == 0)
        return drain_page(static_cast<std::uint16_t>(std::atoi(argv[2])),
                          static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4], argc >= 6 ? argv[5] : "");
    int rounds = 5000;
    unsigned nginx = 0;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--nginx") == 0) nginx = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    net::start_runtime();
    bench::DiscardingHeadset headset;  // where the page's relay session connects
    proxy::testing::set_quest_port(headset.port());
    sorv_test::TempDir dir;
    auto proxy = fakes::start_proxy(&dir);
    Forwarder forwarder;
    std::thread([&forwarder] { forwarder.run(); }).detach();

    const bool all = only.empty();
    double tcp = 0, ws = 0;
    if (all) {
        tcp = tcp_round_trip(rounds * 4);
        ws = ws_echo(rounds);
        row("WebSocket echo (helper's WebSocket layer)", ws, "TCP round trip", tcp);
    }

    if (all || only == "buttplug") {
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
        if (all) {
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
        }
        {
            fakes::WsClient fwd_page, fwd_game;
            fwd_page.connect(forwarder.port(), "/page");
            fwd_game.connect(forwarder.port(), "/game");
            const auto both =
                measure_in_turn(rounds, {vibrate_to_page(game, page), vibrate_to_page(fwd_game, fwd_page)});
            const Stats helper_bp = both[0], fwd_bp = both[1];
            row_p("Buttplug VibrateCmd -> page frame", "median", helper_bp.median, "forwarder VibrateCmd -> page frame",
                  fwd_bp.median);
            row_p("Buttplug VibrateCmd -> page frame", "p99", helper_bp.p99, "forwarder VibrateCmd -> page frame",
                  fwd_bp.p99);
        }
    }

    if (all) {
        // HTTP on a fresh connection each time, the same client for all.
        const int http_rounds = std::max(200, rounds / 5);
        std::vector<std::function<double()>> fresh = {
            timed([&] { fakes::http_request(proxy.emulator, "GET", "/GetToys"); }),
            timed([&] { fakes::http_request(proxy.emulator, "GET", "/Vibrate?v=5"); }),
            timed([&] { fakes::http_request(proxy.bridge, "GET", "/healthz", proxy.auth()); }),
            timed([&] {
                fakes::http_request(proxy.emulator, "POST", "/command", {{"content-type", "application/json"}},
                                    R"({"command":"Function","action":"Vibrate:10","timeSec":0,"apiVer":1})");
            }),
        };
        if (nginx != 0)
            fresh.push_back(timed([&] { fakes::http_request(static_cast<std::uint16_t>(nginx), "GET", "/"); }));
        const auto fresh_stats = measure_in_turn(http_rounds, fresh);
        const Stats toys = fresh_stats[0], vibrate = fresh_stats[1], health = fresh_stats[2], post = fresh_stats[3];
        if (nginx != 0) {
            const Stats ng = fresh_stats[4];
            row("Lovense GET /GetToys, fresh connection", toys.median, "nginx static 200, fresh connection", ng.median);
            row("Lovense GET /Vibrate?v=5, fresh connection", vibrate.median, "nginx static 200, fresh connection",
                ng.median);
            row("Lovense POST /command Function, fresh conn.", post.median, "nginx static 200, fresh connection",
                ng.median);
            row("bridge GET /healthz, fresh connection", health.median, "nginx static 200, fresh connection",
                ng.median);
            row("Lovense GET /GetToys, fresh connection, p99", toys.p99, "nginx static 200, fresh conn., p99", ng.p99);
            row("Lovense GET /Vibrate?v=5, fresh conn., p99", vibrate.p99, "nginx static 200, fresh conn., p99",
                ng.p99);
            row("Lovense POST /command Function, fresh, p99", post.p99, "nginx static 200, fresh conn., p99", ng.p99);
            row("bridge GET /healthz, fresh connection, p99", health.p99, "nginx static 200, fresh conn., p99", ng.p99);
        } else {
            row("Lovense GET /GetToys, fresh connection", toys.median, "TCP round trip", tcp);
            row("bridge GET /healthz, fresh connection", health.median, "TCP round trip", tcp);
        }
    }

    // Lovense, last (the rows above ran with no live session): a page's relay session to the
    // stand-in headset, then a game's POST "/command" on a keep-alive connection until the page
    // has the frame; the same against the forwarder.
    if (all || only == "lovense") {
        fakes::WsClient quest_page;
        quest_page.connect(proxy.bridge, "/?token=" + proxy.token + "&ip=127.0.0.1", proxy.auth());
        const bool live = fakes::eventually([] {
            std::lock_guard lock(page::ACTIVE_WS().mutex);
            return page::ACTIVE_WS().sender.has_value();
        });
        if (!live) {
            std::fprintf(stderr, "anchor_bench: the relay session did not register\n");
            std::_Exit(1);
        }
        fakes::WsClient fwd_page;
        fwd_page.connect(forwarder.port(), "/page");
        KeepAlivePoster helper_poster(proxy.emulator), fwd_poster(forwarder.port());
        const auto both = measure_in_turn(
            rounds, {lovense_to_page(helper_poster, quest_page), lovense_to_page(fwd_poster, fwd_page)});
        const Stats helper_lv = both[0], fwd_lv = both[1];
        row_p("Lovense POST /command -> page frame", "median", helper_lv.median, "forwarder POST -> page frame",
              fwd_lv.median);
        row_p("Lovense POST /command -> page frame", "p99", helper_lv.p99, "forwarder POST -> page frame", fwd_lv.p99);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
