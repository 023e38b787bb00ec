// The Quest relay's road for Lovense levels with a page that falls behind, loopback only:
//  burst  a page with a 4 KiB receive buffer reads nothing while 4 keep-alive games send
//         GET "/Vibrate?v=1..20" (8,000 in all unless told), then GET "/Stop"; then it reads for
//         4 s. Prints what it got live, its last live level, what "/lovense-poll" holds and the
//         log lines of the road.
//  deadman the page falls behind the same way (no Stop), the governor's clock jumps 300 s, the
//         watchdog trips; then the page reads. Prints its last live level and the trip line.
//  leave  a page that reads 100 commands of 3,001 and then leaves (its connection dropped).
//         Prints what reached it, what the poll holds and the log lines.
// Run one mode per process: relay_bench burst [commands] | deadman | leave. Figures go to stderr.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_headset.hpp"
#include "fakes/lovense_game.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"
#include "governor/governor.hpp"
#include "proxy/lovense.hpp"
#include "proxy/quest.hpp"
#include "proxy/watchdog.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Received {
    int count = 0;
    long long last = -1;
};
// Everything the page gets until it has been quiet for `quiet` (at most `limit` messages).
Received read_all(fakes::WsPeer& page, std::chrono::milliseconds quiet, int limit = 1 << 30) {
    Received r;
    while (r.count < limit) {
        auto m = page.next(quiet);
        if (!m) break;
        ++r.count;
        r.last = nlohmann::json::parse(*m).at("intensity").get<long long>();
    }
    return r;
}

void print_poll(const fakes::RunningProxy& p) {
    auto poll = fakes::http_request(p.bridge, "GET", "/lovense-poll", p.auth());
    auto commands = nlohmann::json::parse(poll.body).at("commands");
    std::fprintf(stderr, "  /lovense-poll holds %zu command(s)", commands.size());
    if (!commands.empty())
        std::fprintf(stderr, ", the last with intensity %s", commands.back().at("intensity").dump().c_str());
    std::fprintf(stderr, "\n");
}

// The log lines of the road, counted by their beginning; the others that tell of drops in full.
void print_log(const std::string& home) {
    std::ifstream log(home + "/Library/Logs/Sorvalinth/helper.log");
    const char* counted[] = {"[lovense] forwarded to active WS", "[lovense] no WS, queued", "[lovense] GET /Vibrate",
                             "[lovense] GET /Stop"};
    std::size_t counts[4] = {};
    std::vector<std::string> others;
    for (std::string line; std::getline(log, line);) {
        bool hit = false;
        for (int i = 0; i < 4; ++i)
            if (line.find(counted[i]) != std::string::npos) {
                ++counts[i];
                hit = true;
            }
        if (hit) continue;
        if (line.find("[lovense]") != std::string::npos || line.find("[governor]") != std::string::npos)
            others.push_back(line.substr(line.find('[')));
    }
    for (int i = 0; i < 4; ++i) std::fprintf(stderr, "  log: %zu x \"%s\"\n", counts[i], counted[i]);
    for (const auto& l : others) std::fprintf(stderr, "  log: %s\n", l.c_str());
}

std::atomic<std::int64_t> g_seconds{0};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "burst";
    sorv_test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    const auto base = Clock::now();
    if (mode == "deadman") {
        governor::testing::set_clock([base] { return base + std::chrono::seconds(g_seconds.load()); });
        proxy::testing::set_watchdog_period(20ms);
    }
    fakes::FakeHeadset headset;
    proxy::testing::set_quest_port(headset.port());
    sorv_test::TempDir config;
    auto p = fakes::start_proxy(&config);
    fakes::WsPeer page(p.bridge, "/?token=" + p.token + "&ip=127.0.0.1", 4096);
    if (!headset.accept()) return 2;
    fakes::eventually([] {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        return page::ACTIVE_WS().sender.has_value();
    });

    if (mode == "burst") {
        const int commands = argc > 2 ? std::atoi(argv[2]) : 8000;
        page.pause_reading();
        fakes::lovense_burst(p.emulator, commands);
        fakes::LovenseGame(p.emulator).get("/Stop");
        page.resume_reading();
        const auto got = read_all(page, 4000ms);
        std::fprintf(stderr,
                     "burst of %d + Stop, page not reading then reading:\n  page got %d live, last live level %lld\n",
                     commands, got.count, got.last);
    } else if (mode == "deadman") {
        page.pause_reading();
        fakes::lovense_burst(p.emulator, 8000);  // ends at level 40 (v=8)
        g_seconds = 301;
        fakes::eventually([] { return fakes::log_contains("[governor] deadman"); });
        std::this_thread::sleep_for(200ms);
        page.resume_reading();
        const auto got = read_all(page, 4000ms);
        std::fprintf(stderr, "dead-man trip with the page behind:\n  page got %d live, last live level %lld\n",
                     got.count, got.last);
    } else if (mode == "leave") {
        page.pause_reading();
        for (int i = 0; i < 3001; ++i) page::forward(1 + i % 99);
        page.resume_reading();
        const auto got = read_all(page, 2000ms, 100);
        page.drop();
        std::this_thread::sleep_for(500ms);
        headset.close_connection();  // the session ends
        std::this_thread::sleep_for(500ms);
        std::fprintf(stderr, "3,001 commands, the page reads 100 and leaves:\n  page got %d\n", got.count);
    } else {
        std::fprintf(stderr, "relay_bench: unknown mode %s\n", mode.c_str());
        return 2;
    }
    print_poll(p);
    std::this_thread::sleep_for(1500ms);  // lines that wait for their burst to end
    print_log(home.path().string());
    std::fflush(stderr);
    std::_Exit(0);  // the run time's threads end with the process
}
