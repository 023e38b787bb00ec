// A page that stops reading its browser link while T-Code players stream: the helper runs in a
// child process (this program with --serve) so that its memory is measured apart from the
// clients'. The page connects on "/game-link", starts the T-Code server, reads for a warm-up,
// then stops reading for --seconds while two players send 26 axes every 5 ms. At the end of the
// stall the players send DSTOP, and the page reads again. Reported: the helper's RSS before and
// after the stall, the messages the page gets before the stop, how long the stop takes to
// arrive, and how old the positions that came before it were. Loopback only; stops by itself;
// exit status 1 when the stop never arrives.
//   stall_bench [--seconds 120] [--warmup 3] [--rcvbuf 0]
// (--rcvbuf sets the page socket's receive buffer; 0 leaves it to the system, as a browser does.)
// Figures go to standard error (the log sink writes to standard output).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "child_helper.hpp"
#include "fakes/clients.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"

using bench::rss_kib;
using fakes::free_port;
using clock_type = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* const AXES[] = {"L0", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "R0", "R3", "R4", "R5", "R6",
                            "R7", "R8", "R9", "V0", "V1", "V2", "V3", "V4", "V5", "V6", "V7", "V8", "V9"};
constexpr int AXIS_COUNT = 26;
constexpr auto STEP = 5ms;
constexpr int CYCLE = 10000;  // positions count the steps modulo 10000; the interval counts them in full

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return bench::serve_child(std::atoi(argv[2]));
    int seconds = 120, warmup = 3, rcvbuf = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--warmup")
            warmup = std::max(1, std::atoi(argv[i + 1]));
        else if (k == "--rcvbuf")
            rcvbuf = std::max(0, std::atoi(argv[i + 1]));
    }
    ::signal(SIGPIPE, SIG_IGN);

    sorv_test::TempDir home;
    auto helper = bench::start_child(argv[0], home.path().string(), "stall");
    if (!helper) return 2;
    const pid_t child = helper->pid;
    const unsigned bridge = helper->bridge;
    const std::string token = helper->token;
    auto stop_child = [&] { helper->stop(); };

    int failures = 0;
    try {
        auto page = fakes::connect_page(static_cast<std::uint16_t>(bridge), token, rcvbuf);
        const std::uint16_t tcode_port = free_port();
        page->send(R"({"type":"tcode-enable","port":)" + std::to_string(tcode_port) + "}");
        json reply;
        do reply = page->next_json(10s);  // a start sends the T-Code stop first
        while (reply.value("type", "") != "tcode-status");
        if (reply.value("listening", false) != true) {
            std::fprintf(stderr, "stall: the T-Code server did not start: %s\n", reply.dump().c_str());
            stop_child();
            return 1;
        }

        // Two players, 13 axes each, one line every 5 ms; each token carries the step number as its
        // interval ("dur_ms" on the page), which tells how old a position is when it arrives.
        std::atomic<int> step{0};
        std::atomic<bool> streaming{true};
        std::vector<std::thread> players;
        for (int p = 0; p < 2; ++p) {
            players.emplace_back([&, p] {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket s(io);
                s.connect({boost::asio::ip::address_v4::loopback(), tcode_port});
                s.set_option(boost::asio::ip::tcp::no_delay(true));
                auto next = clock_type::now();
                while (streaming) {
                    const int i = p == 0 ? step.fetch_add(1) + 1 : step.load();
                    char digits[8];
                    std::snprintf(digits, sizeof digits, "%04d", i % CYCLE);
                    std::string line;
                    for (int a = p; a < AXIS_COUNT; a += 2)
                        line += std::string(AXES[a]) + digits + "I" + std::to_string(i) + " ";
                    line += "\n";
                    boost::asio::write(s, boost::asio::buffer(line));
                    next += STEP;
                    std::this_thread::sleep_until(next);
                }
                boost::asio::write(s, boost::asio::buffer(std::string("DSTOP\n")));
                std::this_thread::sleep_for(2s);  // the connection's end sends a second stop; keep it apart
            });
        }

        // Warm-up: the page reads, as a live page does.
        std::size_t warm_messages = 0;
        const auto warm_end = clock_type::now() + std::chrono::seconds(warmup);
        while (clock_type::now() < warm_end)
            if (page->next(50ms)) ++warm_messages;

        const long rss_before = rss_kib(child);
        page->pause_reading();
        const auto stall_start = clock_type::now();
        const auto stall_end = stall_start + std::chrono::seconds(seconds);
        std::vector<long> samples;
        while (clock_type::now() < stall_end) {
            std::this_thread::sleep_for(std::min<clock_type::duration>(10s, stall_end - clock_type::now()));
            samples.push_back(rss_kib(child));
        }
        const int last_step = step.load();
        streaming = false;
        std::this_thread::sleep_for(50ms);  // the DSTOP lines are in
        const long rss_stalled = rss_kib(child);

        // Resume: count and age what comes before the stop.
        page->resume_reading();
        const auto resumed = clock_type::now();
        std::size_t before_stop = 0, other = 0;
        std::vector<double> ages_ms;
        bool got_stop = false;
        clock_type::time_point stop_at{};
        while (!got_stop) {
            auto t = page->next(30s);
            if (!t) break;
            auto m = json::parse(*t, nullptr, false);
            if (m.value("type", "") != "tcode-cmd") {
                ++other;
                continue;
            }
            if (m.value("axis", "") == "STOP") {
                got_stop = true;
                stop_at = clock_type::now();
                break;
            }
            ++before_stop;
            const int age_steps = last_step - m.value("dur_ms", last_step);
            ages_ms.push_back(static_cast<double>(age_steps) * 5.0);
        }
        // Whatever follows the stop within a second (a second stop when the players hang up).
        std::size_t after_stop_positions = 0, after_stop_total = 0;
        const auto after_end = clock_type::now() + 1s;
        while (clock_type::now() < after_end) {
            auto t = page->next(50ms);
            if (!t) continue;
            ++after_stop_total;
            auto m = json::parse(*t, nullptr, false);
            if (m.value("type", "") == "tcode-cmd" && m.value("axis", "") != "STOP") ++after_stop_positions;
        }
        for (auto& t : players) t.join();
        const long rss_after = rss_kib(child);

        std::fprintf(stderr,
                     "stall: 26 axes every 5 ms from 2 players, page not reading for %d s (warm-up %d s, "
                     "%zu messages read)\n",
                     seconds, warmup, warm_messages);
        std::fprintf(stderr, "  page receive buffer   %s\n", rcvbuf ? std::to_string(rcvbuf).c_str() : "system-tuned");
        std::fprintf(stderr, "  lines sent            %d per player during the run\n", last_step);
        std::fprintf(stderr, "  helper RSS            before %ld KiB  end of stall %ld KiB  after %ld KiB  samples",
                     rss_before, rss_stalled, rss_after);
        for (long r : samples) std::fprintf(stderr, " %ld", r);
        std::fprintf(stderr, "\n");
        if (got_stop) {
            std::fprintf(stderr,
                         "  after resuming        %zu positions, then the STOP after %.1f ms (%zu other messages)\n",
                         before_stop, std::chrono::duration<double, std::milli>(stop_at - resumed).count(), other);
        } else {
            std::fprintf(stderr, "  after resuming        %zu positions, and no STOP within 30 s\n", before_stop);
            ++failures;
        }
        std::fprintf(stderr, "  age of those positions at the stop: median %.0f ms  p90 %.0f ms  max %.0f ms\n",
                     pct(ages_ms, 0.5), pct(ages_ms, 0.9), pct(ages_ms, 1.0));
        std::fprintf(stderr, "  within 1 s after it   %zu messages, %zu of them positions\n", after_stop_total,
                     after_stop_positions);
        page->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stall: FAIL %s\n", e.what());
        ++failures;
    }
    stop_child();
    return failures == 0 ? 0 : 1;
}
