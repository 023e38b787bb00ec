// T-Code coalescer under load: 26 axes fed by several players at 1,000 lines per second each,
// measured where the page receives the values. Loopback only, bounded in time.
//
//   tcode_bench [seconds=5] [players=4] [page|sink]
//
// "page" (the default) runs the real bridge and reads the values as the page does, over a
// WebSocket on "/game-link"; "sink" catches them where they leave the T-Code server.
// Reports messages per axis per second, the coalescer's tick interval (median, p99, worst), and
// the interval between two messages of one axis at the receiver.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"
#include "net/runtime.hpp"
#include "page/sink.hpp"
#include "proxy_tcode/server.hpp"

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {

// The 26 axis names. Every rate and gap below is computed per name in this order, and
// `rx.arrivals[axis]` creates an empty list for a name that never arrived, so such an axis still
// counts, with a rate of zero.
const std::vector<std::string> AXES = {"L0", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "R0", "R3", "R4", "R5", "R6",
                                       "R7", "R8", "R9", "V0", "V1", "V2", "V3", "V4", "V5", "V6", "V7", "V8", "V9"};

// State shared by the reader thread or page sink, the tick observer and `main`. `mu` guards both
// containers, and `main` holds it from the report onward.
struct Receiver {
    std::mutex mu;
    // Arrival times keyed by each message's "axis" field. A message without that field lands under
    // the empty key, which the report never reads.
    std::map<std::string, std::vector<Clock::time_point>> arrivals;
    // One time point for each tick of the coalescer, recorded in both modes.
    std::vector<Clock::time_point> ticks;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// One player: every millisecond a line with a new value for each of its axes.
void play(std::uint16_t port, std::vector<std::string> axes, Clock::time_point until, std::atomic<long>& lines) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Without no_delay, Nagle's algorithm could merge the 1 ms lines into fewer segments.
    s.set_option(tcp::no_delay(true));
    // Deadlines advance from a fixed start rather than from the wake-up time, so a late wake-up is
    // followed by immediate sends and the rate does not drift.
    auto next = Clock::now();
    for (long i = 0; Clock::now() < until; ++i) {
        std::string line;
        // The value steps by 7 modulo 9000 within 1000..9999 (1000, 1007, …), so consecutive lines
        // always differ.
        for (const auto& a : axes) line += a + std::to_string(1000 + (i * 7) % 9000) + "I20 ";
        line += "\n";
        asio::write(s, asio::buffer(line));
        ++lines;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int players = argc > 2 ? std::atoi(argv[2]) : 4;
    // Any third argument other than "sink" measures at the page.
    const bool at_page = !(argc > 3 && std::string(argv[3]) == "sink");
    net::start_runtime();

    Receiver rx;
    std::unique_ptr<fakes::WsPeer> page;
    std::atomic<bool> reading{true};
    std::thread reader;
    sorv_test::TempDir dir;
    if (at_page) {
        auto proxy = fakes::start_proxy(&dir);
        page = fakes::connect_page(proxy.bridge, proxy.token);
        page->send(R"({"type":"tcode-enable","port":0})");
        // Messages before "tcode-status" are discarded, and a status that is not listening ends
        // the run with exit code 1.
        for (;;) {
            auto m = page->next_json();
            if (m.value("type", "") == "tcode-status") {
                if (m["listening"] != true) return 1;
                break;
            }
        }
        // Each wait lasts at most 100 ms, so the thread notices that `reading` was cleared within
        // about that long.
        reader = std::thread([&] {
            while (reading) {
                auto t = page->next(std::chrono::milliseconds(100));
                if (!t) continue;
                // The time is taken before parsing, so parsing cost does not count toward the
                // arrival time.
                const auto now = Clock::now();
                auto m = nlohmann::json::parse(*t);
                std::lock_guard lk(rx.mu);
                rx.arrivals[m.value("axis", "")].push_back(now);
            }
        });
    } else {
        page::testing::set_page_sink([&](nlohmann::json m) {
            const auto now = Clock::now();
            std::lock_guard lk(rx.mu);
            rx.arrivals[m["axis"].get<std::string>()].push_back(now);
        });
    }
    proxy_tcode::testing::set_tick_observer([&] {
        const auto now = Clock::now();
        std::lock_guard lk(rx.mu);
        rx.ticks.push_back(now);
    });

    // In sink mode nothing enables the server through the page, so it is started directly. A set
    // optional carries an error text, and the exception pointer is ignored.
    if (!at_page) {
        std::promise<std::optional<std::string>> started;
        asio::co_spawn(net::new_strand(), proxy_tcode::enable(0),
                       [&](std::exception_ptr, std::optional<std::string> r) { started.set_value(r); });
        if (auto err = started.get_future().get()) {
            std::fprintf(stderr, "enable failed: %s\n", err->c_str());
            return 1;
        }
    }
    // Both paths have ensured that the server listens. Port 0 let it choose the port, which is
    // read here.
    const std::uint16_t port = *proxy_tcode::testing::bound_port();

    std::atomic<long> lines{0};
    // The 200 ms lead gives every thread time to be created, so all players start sending together
    // at t0.
    const auto t0 = Clock::now() + std::chrono::milliseconds(200);
    const auto until = t0 + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int p = 0; p < players; ++p) {
        std::vector<std::string> mine;
        // Axes are dealt round-robin. With 4 players, player 0 gets indices 0, 4, …, 24 (7 axes)
        // and player 3 gets 3, …, 23 (6 axes). With more than 26 players, some get none and send
        // bare line feeds.
        for (std::size_t a = static_cast<std::size_t>(p); a < AXES.size(); a += static_cast<std::size_t>(players))
            mine.push_back(AXES[a]);
        // `mine` is captured by value because it is rebuilt on every iteration, while everything
        // else is captured by reference.
        threads.emplace_back([&, mine] {
            std::this_thread::sleep_until(t0);
            play(port, mine, until, lines);
        });
    }
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ticks reach the receiver
    reading = false;
    if (reader.joinable()) reader.join();

    // The lock is held until exit, so a sink or tick callback that fires later blocks instead of
    // changing the data during the report.
    std::lock_guard lk(rx.mu);
    // Only the steady part of the run: from t0 + 100 ms to the end.
    const auto from = t0 + std::chrono::milliseconds(100);
    // For example, 5 seconds gives a 4.9 s window.
    const double window = std::chrono::duration<double>(until - from).count();
    std::vector<double> rates, gaps, ticks;
    for (const auto& axis : AXES) {
        const auto& v = rx.arrivals[axis];
        std::size_t n = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] < from || v[i] > until) continue;
            ++n;
            // A gap is counted only when the previous arrival is also inside the window, so the
            // ramp-up does not inflate the figures.
            if (i > 0 && v[i - 1] >= from) gaps.push_back(ms(v[i] - v[i - 1]));
        }
        // For example, 245 messages in 4.9 s gives a rate of 50 per second.
        rates.push_back(static_cast<double>(n) / window);
    }
    for (std::size_t i = 1; i < rx.ticks.size(); ++i)
        if (rx.ticks[i - 1] >= from && rx.ticks[i] <= until) ticks.push_back(ms(rx.ticks[i] - rx.ticks[i - 1]));
    std::vector<double> jitter;
    // The deviation is measured from a nominal 20 ms tick interval.
    for (double t : ticks) jitter.push_back(std::abs(t - 20.0));

    std::printf("measured at the %s\n", at_page ? "page (WebSocket on /game-link)" : "sink of the T-Code server");
    // Four players over 5 s send about 20,000 lines, which prints as 1000 lines/s per player.
    std::printf("players %d, axes %zu, %d s, lines sent %ld (%.0f lines/s per player)\n", players, AXES.size(), seconds,
                lines.load(), static_cast<double>(lines.load()) / seconds / players);
    std::printf("messages per axis per second: mean %.2f, min %.2f, max %.2f\n",
                std::accumulate(rates.begin(), rates.end(), 0.0) / static_cast<double>(rates.size()),
                *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()));
    // `pct` at 1.0 gives the largest value. With no ticks in the window, all three figures print
    // as 0.
    std::printf("tick interval ms: median %.3f, p99 %.3f, max %.3f (%zu ticks)\n", pct(ticks, 0.5), pct(ticks, 0.99),
                pct(ticks, 1.0), ticks.size());
    std::printf("tick jitter |interval - 20 ms| ms: median %.3f, p99 %.3f\n", pct(jitter, 0.5), pct(jitter, 0.99));
    std::printf("per-axis message gap at the receiver ms: median %.3f, p99 %.3f, max %.3f\n", pct(gaps, 0.5),
                pct(gaps, 0.99), pct(gaps, 1.0));
    // `_Exit` does not flush stdio, so output must be flushed here.
    std::fflush(stdout);
    std::_Exit(0);  // the run time's threads are never joined
}
