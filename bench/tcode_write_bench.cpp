// Latency of POST "/tcode/write" to a board on a pseudo-terminal, through the real bridge with
// all its layers, on one keep-alive connection: first on a quiet helper, then while listings of
// other (silent) ports run back to back at the product's probe durations.
//
// Usage: tcode_write_bench [writes in the quiet phase, default 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
    explicit Client(std::uint16_t port, std::string t) : token(std::move(t)), host("127.0.0.1:" + std::to_string(port)) {
        stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        stream.socket().set_option(asio::ip::tcp::no_delay(true));
    }
    unsigned post(const std::string& target, const std::string& body) {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, host);
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::content_type, "application/json");
        req.body() = body;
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
        auto body = nlohmann::json{{"deviceId", device}, {"command", "L0" + std::to_string(100 + i % 800) + "I20"}}.dump();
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
}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 2000;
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
    return 0;
}
