// Latency of POST "/tcode/write" to a board on a pseudo-terminal, through the real bridge with
// all its layers, on one keep-alive connection: first on a quiet helper, then while listings of
// other (silent) ports run back to back at the product's probe durations.
//
// Then a slow board, one that drains its line steadily at about 84 kB/s: how long one big
// command to it takes, how long a short write to a second board waits meanwhile, and, with
// four big commands to the slow board under way, how long a listing, a connect of a third
// board and a write to the second board wait.
//
// Usage: tcode_write_bench [writes in the quiet phase, default 2000] [big command bytes, default 1980000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/pty_board.hpp"
#include "fakes/temp_dir.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
struct Client {
    asio::io_context ctx;
    beast::tcp_stream stream{ctx};
    beast::flat_buffer buf;
    std::string token;
    std::string host;  // the bridge answers only its own loopback name with its port
    explicit Client(std::uint16_t port, std::string t)
        : token(std::move(t)), host("127.0.0.1:" + std::to_string(port)) {
        stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        stream.socket().set_option(asio::ip::tcp::no_delay(true));
    }
    unsigned post(const std::string& target, const std::string& body) { return send(http::verb::post, target, body); }
    unsigned get(const std::string& target) { return send(http::verb::get, target, {}); }
    unsigned send(http::verb verb, const std::string& target, const std::string& body) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, host);
        req.set(http::field::authorization, "Bearer " + token);
        if (verb == http::verb::post) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        req.prepare_payload();
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        return res.result_int();
    }
};

struct Figures {
    double median_us, p99_us, max_us;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// n writes, or until `until` holds (tested every write; at most 500000 writes).
std::vector<double> run_writes(Client& c, const std::string& device, int n, const std::function<bool()>& until = {}) {
    std::vector<double> out;
    out.reserve(until ? 100000 : n);
    for (int i = 0; until ? (!until() && i < 500000) : i < n; ++i) {
        auto body =
            nlohmann::json{{"deviceId", device}, {"command", "L0" + std::to_string(100 + i % 800) + "I20"}}.dump();
        auto t0 = Clock::now();
        unsigned status = c.post("/tcode/write", body);
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (status != 200) {
            std::fprintf(stderr, "write answered %u\n", status);
            std::exit(1);
        }
    }
    return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One request on a connection of its own, timed.
struct Timed {
    unsigned status = 0;
    double seconds = 0;
};
Timed timed(std::uint16_t port, const std::string& token, const std::function<unsigned(Client&)>& request) {
    Client c(port, token);
    auto t0 = Clock::now();
    unsigned status = request(c);
    return {status, seconds_since(t0)};
}

std::string write_body(const std::string& device, const std::string& command) {
    return nlohmann::json{{"deviceId", device}, {"command", command}}.dump();
}

// The slow-board figures. Whatever still waits after `cap` gets the board sped up, so that a
// stalled helper ends the run in bounded time; such a figure is marked as capped.
void slow_board(const fakes::RunningProxy& proxy, std::size_t big_bytes) {
    const auto cap = 40s;
    // 840 bytes every 10 ms: about 84 kB/s, steadily.
    fakes::PtyBoard::Options slow_opt;
    slow_opt.drain_per_tick = 840;
    slow_opt.tick = 10ms;
    fakes::PtyBoard slow(slow_opt), second, third;
    fakes::list_ports_as({fakes::usb_port(slow.path()), fakes::usb_port(second.path())});
    Client c(proxy.bridge, proxy.token);
    for (auto* b : {&slow, &second})
        if (c.post("/tcode/connect", nlohmann::json{{"port", b->path()}}.dump()) != 200) {
            std::fprintf(stderr, "connect failed\n");
            std::exit(1);
        }
    const std::string big = "L0" + std::string(big_bytes - 3, '5');  // with its line feed: big_bytes
    auto big_write = [&] {
        return timed(proxy.bridge, proxy.token,
                     [&](Client& k) { return k.post("/tcode/write", write_body(slow.path(), big)); });
    };
    auto short_write = [&] {
        return timed(proxy.bridge, proxy.token,
                     [&](Client& k) { return k.post("/tcode/write", write_body(second.path(), "L0500I20")); });
    };
    auto capped = [](const Timed& t, double cap_s) {
        return t.seconds >= cap_s - 0.05 ? "  (capped: board sped up)" : "";
    };

    // One big command; a short write to the second board 300 ms into it.
    auto t0 = Clock::now();
    auto one = std::async(std::launch::async, big_write);
    std::this_thread::sleep_for(300ms);
    auto other = std::async(std::launch::async, short_write);
    bool stuck = one.wait_until(t0 + cap) == std::future_status::timeout;
    if (stuck) slow.set_drain_per_tick(0);
    auto one_r = one.get();
    auto other_r = other.get();
    slow.set_drain_per_tick(840);
    std::this_thread::sleep_for(300ms);

    // Four big commands; 300 ms in, a listing, a connect and a short write to the second board.
    t0 = Clock::now();
    std::vector<std::future<Timed>> four;
    for (int i = 0; i < 4; ++i) four.push_back(std::async(std::launch::async, big_write));
    std::this_thread::sleep_for(300ms);
    auto listing = std::async(std::launch::async, [&] {
        return timed(proxy.bridge, proxy.token, [](Client& k) { return k.get("/tcode/ports?fresh=1"); });
    });
    auto connect = std::async(std::launch::async, [&] {
        return timed(proxy.bridge, proxy.token, [&](Client& k) {
            return k.post("/tcode/connect", nlohmann::json{{"port", third.path()}}.dump());
        });
    });
    auto during = std::async(std::launch::async, short_write);
    auto probes_cap = t0 + cap;
    bool sped = false;
    for (auto* f : {&listing, &connect, &during})
        if (f->wait_until(probes_cap) == std::future_status::timeout) sped = true;
    if (sped) slow.set_drain_per_tick(0);
    auto listing_r = listing.get(), connect_r = connect.get(), during_r = during.get();
    std::vector<Timed> four_r;
    for (auto& f : four) four_r.push_back(f.get());
    double left_cap = std::chrono::duration<double>(cap).count() - 0.3;

    std::printf("slow board (drains %.0f kB/s), command of %zu bytes\n", 840 / 0.010 / 1000, big_bytes);
    std::printf("  one big write:                      %6.2f s  status %u%s\n", one_r.seconds, one_r.status,
                stuck ? "  (capped: board sped up)" : "");
    std::printf("  meanwhile, a write to another board: %6.3f s  status %u%s\n", other_r.seconds, other_r.status,
                stuck && other_r.seconds > 1 ? "  (capped: board sped up)" : "");
    std::printf("  with four big writes under way:\n");
    std::printf("    GET /tcode/ports?fresh=1:         %6.3f s  status %u%s\n", listing_r.seconds, listing_r.status,
                capped(listing_r, left_cap));
    std::printf("    POST /tcode/connect (third board): %6.3f s  status %u%s\n", connect_r.seconds, connect_r.status,
                capped(connect_r, left_cap));
    std::printf("    write to the second board:        %6.3f s  status %u%s\n", during_r.seconds, during_r.status,
                capped(during_r, left_cap));
    for (std::size_t i = 0; i < four_r.size(); ++i)
        std::printf("    big write %zu:                      %6.2f s  status %u%s\n", i + 1, four_r[i].seconds,
                    four_r[i].status, sped ? "  (board sped up at the cap)" : "");
}
}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::size_t big_bytes = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1980000;
    if (big_bytes < 4) big_bytes = 4;
    auto home = std::filesystem::temp_directory_path() / "sorvalinth-bench-home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);

    sorv_test::TempDir dir;
    auto proxy = fakes::start_proxy(&dir);
    fakes::PtyBoard board;
    fakes::PtyBoard s1({fakes::PtyBoard::Mode::Silent}), s2({fakes::PtyBoard::Mode::Silent}),
        s3({fakes::PtyBoard::Mode::Silent});
    // The connected board is listed too (as open); the silent ports keep the listing busy:
    // with an open port among them there is no deep pass, so list the silent ones only.
    fakes::list_ports_as({fakes::usb_port(s1.path()), fakes::usb_port(s2.path()), fakes::usb_port(s3.path())});

    Client c(proxy.bridge, proxy.token);
    if (c.post("/tcode/connect", nlohmann::json{{"port", board.path()}}.dump()) != 200) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    run_writes(c, board.path(), 100);  // warm-up
    auto quiet = figures(run_writes(c, board.path(), n));

    std::atomic<bool> stop{false};
    std::atomic<int> listings{0};
    std::thread lister([&] {
        while (!stop) {
            auto r = fakes::http_request(proxy.bridge, "GET", "/tcode/ports?fresh=1", proxy.auth());
            if (r.status == 200) ++listings;
        }
    });
    // Wait until the first listing is under way (its fast probe has reached a port).
    while (s1.identify_count() == 0) std::this_thread::sleep_for(1ms);
    auto t0 = Clock::now();
    // Writes for as long as the first complete listing takes (fast probe and deep pass).
    auto busy_samples = run_writes(c, board.path(), 0, [&] { return listings.load() >= 1; });
    auto busy = figures(busy_samples);
    double busy_s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    lister.join();

    std::printf("POST /tcode/write, keep-alive, pty board\n");
    std::printf("  quiet:            median %7.1f us   p99 %7.1f us   max %8.1f us\n", quiet.median_us, quiet.p99_us,
                quiet.max_us);
    std::printf("  during a listing: median %7.1f us   p99 %7.1f us   max %8.1f us   (%zu writes in %.1f s)\n",
                busy.median_us, busy.p99_us, busy.max_us, busy_samples.size(), busy_s);
    std::fflush(stdout);

    slow_board(proxy, big_bytes);
    return 0;
}
