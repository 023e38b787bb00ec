// Load and soak run on loopback: the helper's servers run in a child process (this program with
// --serve) so that its memory is measured apart from the clients'. This process connects a page
// on "/game-link", starts the Buttplug server through it, connects N games that each send
// VibrateCmd steadily, and runs a steady Lovense request stream, for a fixed time; then it checks
// that every game command reached the page, in each game's order, and that the helper's RSS
// stayed flat. It stops by itself; exit status 1 when a check fails.
// T-Code players (one axis each) stream positions too; the coalescer passes the newest of each
// axis on, so for them the check is that each axis's last position reached the page.
//   soak_bench [--seconds 60] [--games 1000] [--game-rate 1] [--lovense-rate 500] [--tcode 10]
// Figures go to standard error (the log sink writes to standard output).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "net/connections.hpp"

using bench::rss_kib;
using fakes::free_port;
using clock_type = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Reads the child's /proc stat line and returns the CPU time it has used, user plus system, in
// seconds. It returns 0 when the file can't be read or has too few fields, so a vanished child
// reads as zero time.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or ')', so the split starts
    // after the last ')' and not at the first space.
    auto close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::vector<std::string> f;
    std::string cur;
    // Skipping two characters drops ") ", so the first field collected is the state. Only fields
    // followed by a space are kept, which reaches well past the two needed.
    for (char c : s.substr(close_paren + 2)) {
        if (c == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // fields after ")" start at state (3rd field); utime is the 14th, stime the 15th
    if (f.size() < 13) return 0;
    // Ticks become seconds through the system tick rate: with utime 300, stime 100 and 100 ticks a
    // second, the result is 4.0 s.
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// All zero, with n = 0, when there were no samples.
struct Percentiles {
    double p50 = 0, p90 = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector as it was. Each percentile is
// the element at floor(size × q), clamped to the last index. For 200 samples, p99 is index 198;
// for one sample, every figure is that sample.
Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * q))]; };
    p.p50 = at(0.50);
    p.p90 = at(0.90);
    p.p99 = at(0.99);
    p.max = v.back();
    p.n = v.size();
    return p;
}

// Packs a game and its sequence number into one VibrateCmd Id: game 7, command 42 gives 7,000,042,
// and the page reader splits it again with / and %. A game must send fewer than 1,000,000
// commands, or its numbers run into the next game's.
constexpr std::uint64_t kSeqPerGame = 1'000'000;

}  // namespace

// With --serve, the same binary runs as the helper in the child process. The descriptor limit is
// raised first, because the helper holds a connection for every game.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) {
        net::raise_descriptor_limit();
        return bench::serve_child(std::atoi(argv[2]), argc >= 4 && std::strcmp(argv[3], "--headset") == 0);
    }

    int seconds = 60, games = 1000, tcode_players = 10;
    double game_rate = 1.0, lovense_rate = 500;
    // Arguments are read as flag/value pairs. Unknown flags are skipped, and a trailing flag
    // without a value is ignored. --tcode is capped at 20 because there are only 20 axis names to
    // hand out.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (k == "--games")
            games = std::atoi(argv[i + 1]);
        else if (k == "--game-rate")
            game_rate = std::atof(argv[i + 1]);
        else if (k == "--lovense-rate")
            lovense_rate = std::atof(argv[i + 1]);
        else if (k == "--tcode")
            tcode_players = std::min(20, std::atoi(argv[i + 1]));
    }
    // This process also holds one socket per game and per player. SIGPIPE is ignored, so a write
    // to a closed socket returns an error instead of ending the run.
    net::raise_descriptor_limit();
    ::signal(SIGPIPE, SIG_IGN);

    // The helper in a child process.
    sorv_test::TempDir home;
    // No child means exit status 2, kept apart from status 1, which means a check failed.
    auto helper = bench::start_child(argv[0], home.path().string(), "soak");
    if (!helper) return 2;
    const pid_t child = helper->pid;
    const unsigned bridge = helper->bridge;
    const unsigned emulator = helper->emulator;
    const std::string token = helper->token;
    // Called on every way out after the child starts: early returns, the normal end, and after a
    // caught exception.
    auto stop_child = [&] { helper->stop(); };

    int failures = 0;
    try {
        auto page = fakes::connect_page(static_cast<std::uint16_t>(bridge), token);
        const std::uint16_t buttplug = free_port();
        page->send(R"({"type":"enable","port":)" + std::to_string(buttplug) + "}");
        auto reply = page->next_json(10s);
        // The page must report the Buttplug server listening within 10 s, or the run stops before
        // any game connects.
        if (reply.value("listening", false) != true) {
            std::fprintf(stderr, "soak: the Buttplug server did not start: %s\n", reply.dump().c_str());
            stop_child();
            return 1;
        }

        const std::uint16_t tcode_port = free_port();
        page->send(R"({"type":"tcode-enable","port":)" + std::to_string(tcode_port) + "}");
        do reply = page->next_json(10s);  // a start sends the T-Code stop first
        while (reply.value("type", "") != "tcode-status");
        if (reply.value("listening", false) != true) {
            std::fprintf(stderr, "soak: the T-Code server did not start: %s\n", reply.dump().c_str());
            stop_child();
            return 1;
        }

        std::vector<std::unique_ptr<fakes::WsPeer>> clients;
        clients.reserve(games);
        // Many hosts, as in LAN mode: one address may hold only so many of a listener's connections.
        for (int g = 0; g < games; ++g)
            clients.push_back(fakes::connect_game(buttplug, 3, "soak-" + std::to_string(g),
                                                  "127.0.1." + std::to_string(1 + g % 200)));

        // The page reader: per game, the sequence numbers in arrival order, and the latencies.
        std::mutex sent_mutex;
        // Id → send time, written by the game driver and erased by the page reader when the
        // command arrives. The same mutex also guards the latency list and tcode_last.
        std::map<std::uint64_t, clock_type::time_point> sent_at;
        // Starts at 0, so each game's first command, seq 1, counts as in order.
        std::vector<std::uint64_t> last_seq(games, 0);
        std::atomic<std::uint64_t> page_commands{0}, out_of_order{0};
        std::vector<double> game_latency_us;
        std::atomic<bool> reading{true};
        std::map<std::string, double> tcode_last;  // axis -> last pos_pct seen on the page
        std::atomic<std::uint64_t> tcode_messages{0};
        // Waits at most 200 ms per message, so it notices within that time when reading turns
        // false. Messages are parsed with exceptions turned off.
        std::thread page_reader([&] {
            while (reading) {
                auto m = page->next(200ms);
                if (!m) continue;
                auto v = json::parse(*m, nullptr, false);
                // Keeps only the newest position per axis. A message without pos_pct records -1,
                // which never matches the expected last position.
                if (v.value("type", "") == "tcode-cmd") {
                    std::lock_guard lock(sent_mutex);
                    tcode_last[v.value("axis", "")] = v.value("pos_pct", -1.0);
                    ++tcode_messages;
                    continue;
                }
                // Only VibrateCmd forwards are counted; status replies and other message types are
                // passed over.
                if (v.value("type", "") != "buttplug-cmd" || v.value("cmd", "") != "VibrateCmd") continue;
                const std::uint64_t id = v["data"].value("Id", std::uint64_t{0});
                const std::uint64_t game = id / kSeqPerGame, seq = id % kSeqPerGame;
                const auto now = clock_type::now();
                std::lock_guard lock(sent_mutex);
                // Latency is taken only when the send time is still recorded. A second delivery of
                // the same Id adds no latency but is still counted below.
                if (auto it = sent_at.find(id); it != sent_at.end()) {
                    game_latency_us.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
                    sent_at.erase(it);
                }
                // Every sequence number must be the previous one plus 1. After 4, an arrival of 6
                // counts one out-of-order message and moves the mark to 6, so 7 then counts as in
                // order again.
                if (game < last_seq.size()) {
                    if (seq != last_seq[game] + 1) ++out_of_order;
                    last_seq[game] = seq;
                }
                ++page_commands;
            }
        });

        // Baselines are taken after every connection is set up, so setup memory is not counted as
        // growth.
        const long rss_start = rss_kib(child);
        const double cpu_start = cpu_seconds(child);
        const auto t0 = clock_type::now();
        const auto end = t0 + std::chrono::seconds(seconds);

        // Games: spread over the period of one round, each game sends its next command in turn.
        std::atomic<std::uint64_t> game_sent{0};
        // Sends follow a fixed schedule: the round is split evenly across the games. At 1
        // command/s with 1000 games, that is one send every 1 ms. Because next advances from the
        // schedule rather than from the clock, a slow send does not push later sends back; the
        // driver catches up instead.
        std::thread game_driver([&] {
            std::vector<std::uint64_t> seq(games, 0);
            const auto round = std::chrono::duration<double>(1.0 / game_rate);
            auto next = clock_type::now();
            const auto step = std::chrono::duration_cast<clock_type::duration>(round / games);
            while (clock_type::now() < end) {
                for (int g = 0; g < games && clock_type::now() < end; ++g) {
                    const std::uint64_t id = g * kSeqPerGame + ++seq[g];
                    {
                        // The send time is stored before the send so the reader always finds it,
                        // and it is stored under the lock because the reader erases entries
                        // concurrently.
                        std::lock_guard lock(sent_mutex);
                        sent_at.emplace(id, clock_type::now());
                    }
                    clients[g]->send(R"([{"VibrateCmd":{"DeviceIndex":0,"Id":)" + std::to_string(id) +
                                     R"(,"Speeds":[{"Index":0,"Speed":0.5}]}}])");
                    ++game_sent;
                    next += step;
                    std::this_thread::sleep_until(next);
                }
            }
        });

        // Lovense: a steady stream of GET /Vibrate over fresh connections, from four threads.
        std::mutex lovense_mutex;
        std::vector<double> lovense_latency_us;
        std::atomic<std::uint64_t> lovense_errors{0};
        std::vector<std::thread> lovense;
        const int lovense_threads = 4;
        for (int t = 0; t < lovense_threads; ++t) {
            lovense.emplace_back([&, t] {
                // Each thread waits threads/rate between requests: 4/500 gives 8 ms. Each thread
                // starts a quarter step later than the one before, 2 ms apart, so together they
                // send every 2 ms, which is 500 requests per second.
                const auto step = std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::duration<double>(lovense_threads / lovense_rate));
                auto next = clock_type::now() + step * t / lovense_threads;
                std::vector<double> mine;
                int i = 0;
                while (clock_type::now() < end) {
                    std::this_thread::sleep_until(next);
                    next += step;
                    const auto s = clock_type::now();
                    auto r = fakes::http_request(static_cast<std::uint16_t>(emulator), "GET",
                                                 "/Vibrate?v=" + std::to_string(++i % 21));
                    // Timed around the whole request, so the figure includes setting up its
                    // connection.
                    mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - s).count());
                    if (r.status != 200) ++lovense_errors;
                }
                // Each thread merges its samples once at the end, so no lock is taken per request.
                std::lock_guard lock(lovense_mutex);
                lovense_latency_us.insert(lovense_latency_us.end(), mine.begin(), mine.end());
            });
        }

        // T-Code players: one axis each, 50 lines a second, the last line 4321 (4321 / 99.99 %).
        static const char* const kAxes[] = {"L0", "R0", "V0", "V1", "V2", "L3", "L4", "R3", "R4", "V3",
                                            "V4", "V5", "L5", "L6", "R5", "R6", "V6", "V7", "L7", "R7"};
        std::atomic<std::uint64_t> tcode_lines{0};
        std::vector<std::thread> players;
        for (int p = 0; p < tcode_players; ++p) {
            players.emplace_back([&, p] {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket s(io);
                s.connect({boost::asio::ip::address_v4::loopback(), tcode_port});
                auto next = clock_type::now();
                int i = 0;
                while (clock_type::now() < end) {
                    // A position runs from 1000 to 7999, followed by an interval of 20. For
                    // example, i = 2 gives "L01074I20".
                    const std::string line = std::string(kAxes[p]) + std::to_string(1000 + (i++ * 37) % 7000) + "I20\n";
                    boost::asio::write(s, boost::asio::buffer(line));
                    ++tcode_lines;
                    next += 20ms;
                    std::this_thread::sleep_until(next);
                }
                // The final line has no interval. The page should show 4321 / 99.99 ≈ 43.21 for
                // it. The socket then stays open for half a second before the thread ends.
                const std::string last = std::string(kAxes[p]) + "4321\n";
                boost::asio::write(s, boost::asio::buffer(last));
                std::this_thread::sleep_for(500ms);
            });
        }

        // One sample every 5 s, and a shorter last wait so no sample falls past the end: a 60 s
        // run gives 12 samples.
        std::vector<long> rss_samples;
        while (clock_type::now() < end) {
            std::this_thread::sleep_for(std::min<clock_type::duration>(5s, end - clock_type::now()));
            rss_samples.push_back(rss_kib(child));
        }
        // All senders finish before the wait for the page to catch up, which lasts at most 100 ×
        // 100 ms.
        game_driver.join();
        for (auto& t : lovense) t.join();
        for (auto& t : players) t.join();
        const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();

        // Let the last commands arrive.
        for (int i = 0; i < 100 && page_commands < game_sent; ++i) std::this_thread::sleep_for(100ms);
        // The reader stops within one 200 ms wait, and joining it makes its counters and maps
        // final.
        reading = false;
        page_reader.join();
        // Taken after the drain, so the end figures include the handling of the last commands.
        const long rss_end = rss_kib(child);
        const double cpu_used = cpu_seconds(child) - cpu_start;

        const auto gl = percentiles(game_latency_us);
        const auto ll = percentiles(lovense_latency_us);
        std::fprintf(stderr, "soak: %d s, %d games at %.1f cmd/s each, Lovense %.0f req/s target\n", seconds, games,
                     game_rate, lovense_rate);
        std::fprintf(stderr, "  game commands   sent %llu  reached page %llu  out of order %llu  (%.0f /s)\n",
                     static_cast<unsigned long long>(game_sent.load()),
                     static_cast<unsigned long long>(page_commands.load()),
                     static_cast<unsigned long long>(out_of_order.load()), page_commands / elapsed);
        std::fprintf(stderr, "  game->page      p50 %.0f us  p90 %.0f us  p99 %.0f us  max %.0f us\n", gl.p50, gl.p90,
                     gl.p99, gl.max);
        std::fprintf(stderr, "  Lovense         %zu requests (%.0f /s), %llu not 200\n", ll.n, ll.n / elapsed,
                     static_cast<unsigned long long>(lovense_errors.load()));
        std::fprintf(stderr, "  Lovense latency p50 %.0f us  p90 %.0f us  p99 %.0f us  max %.0f us\n", ll.p50, ll.p90,
                     ll.p99, ll.max);
        int tcode_last_ok = 0;
        {
            std::lock_guard lock(sent_mutex);
            for (int p = 0; p < tcode_players; ++p) {
                auto it = tcode_last.find(kAxes[p]);
                // An axis passes only if its newest position on the page is within 0.001 of 43.21;
                // an axis never seen fails.
                if (it != tcode_last.end() && std::abs(it->second - 4321 / 99.99) < 0.001) ++tcode_last_ok;
            }
        }
        std::fprintf(stderr,
                     "  T-Code          %d players, %llu lines (%.0f /s), %llu page messages (%.0f /s), "
                     "last position on the page for %d of %d axes\n",
                     tcode_players, static_cast<unsigned long long>(tcode_lines.load()), tcode_lines / elapsed,
                     static_cast<unsigned long long>(tcode_messages.load()), tcode_messages / elapsed, tcode_last_ok,
                     tcode_players);
        std::fprintf(stderr, "  helper RSS      start %ld KiB  end %ld KiB  samples", rss_start, rss_end);
        for (long r : rss_samples) std::fprintf(stderr, " %ld", r);
        std::fprintf(stderr, "\n  helper CPU      %.2f s over %.1f s (%.0f%% of one core)\n", cpu_used, elapsed,
                     100 * cpu_used / elapsed);

        // Inequality catches both lost commands and commands counted twice.
        if (page_commands != game_sent) {
            std::fprintf(stderr, "soak: FAIL %llu game commands did not reach the page\n",
                         static_cast<unsigned long long>(game_sent - page_commands));
            ++failures;
        }
        if (out_of_order != 0) {
            std::fprintf(stderr, "soak: FAIL commands out of order\n");
            ++failures;
        }
        if (tcode_last_ok != tcode_players) {
            std::fprintf(stderr, "soak: FAIL a T-Code player's last position did not reach the page\n");
            ++failures;
        }
        if (lovense_errors != 0) {
            std::fprintf(stderr, "soak: FAIL Lovense requests failed\n");
            ++failures;
        }
        // Flat: within 10 % plus 8 MiB of the start (allocator pools settle in the first seconds).
        if (rss_end > rss_start + rss_start / 10 + 8 * 1024) {
            // The bound above, traced: with a start of 40,000 KiB, the end may reach 40,000 +
            // 4,000 + 8,192 = 52,192 KiB.
            std::fprintf(stderr, "soak: FAIL the helper's RSS grew\n");
            ++failures;
        }
        // Clients disconnect before the child is stopped.
        for (auto& g : clients) g->drop();
        page->close();
    } catch (const std::exception& e) {
        // Any exception, such as a connect or a 10 s wait that fails, counts as a single failure,
        // and the run still reaches the child's stop.
        std::fprintf(stderr, "soak: FAIL %s\n", e.what());
        ++failures;
    }
    stop_child();
    if (failures == 0) std::fprintf(stderr, "soak: ok\n");
    // 0 when every check passed, 1 when any failed; 2 is returned earlier when the child did not
    // start.
    return failures == 0 ? 0 : 1;
}
