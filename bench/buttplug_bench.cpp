// Buttplug server latency over loopback: Ping -> Ok round trip of one game, and VibrateCmd -> page
// latency (game send until the page's WebSocket client has the "buttplug-cmd") with 1, 100 and
// 1,000 connected games, one game sending at a time and all games sending at once.
// Bounded loops, loopback only. Figures go to standard error (the log sink writes to stdout).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"
#include "proxy_buttplug/server.hpp"

using clock_type = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Stats {
    double median_us = 0, p99_us = 0, mean_us = 0, max_us = 0;
    std::size_t samples = 0;
};

Stats stats(std::vector<double> us) {
    Stats s;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.samples = us.size();
    s.median_us = us[us.size() / 2];
    s.p99_us = us[std::min(us.size() - 1, static_cast<std::size_t>(us.size() * 0.99))];
    double sum = 0;
    for (double v : us) sum += v;
    s.mean_us = sum / us.size();
    s.max_us = us.back();
    return s;
}

void print(const char* what, const Stats& s) {
    std::fprintf(stderr, "%-44s samples %6zu  median %8.1f us  p99 %8.1f us  mean %8.1f us  max %9.1f us\n", what,
                 s.samples, s.median_us, s.p99_us, s.mean_us, s.max_us);
}

double since_us(clock_type::time_point t0) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

std::string vibrate(std::uint64_t id) {
    return R"([{"VibrateCmd":{"DeviceIndex":0,"Id":)" + std::to_string(id) +
           R"(,"Speeds":[{"Index":0,"Speed":0.5}]}}])";
}

// The next page message that is a buttplug-cmd; its "data"."Id".
std::uint64_t next_command_id(fakes::WsPeer& page) {
    for (;;) {
        json m = page.next_json(std::chrono::seconds(30));
        if (m.value("type", "") == "buttplug-cmd" && m.value("cmd", "") == "VibrateCmd") return m["data"]["Id"];
    }
}

}  // namespace

int main() {
    sorv_test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    sorv_test::TempDir config_dir;
    auto proxy = fakes::start_proxy(&config_dir);
    auto page = fakes::connect_page(proxy.bridge, proxy.token);
    page->send(R"({"type":"enable","port":0})");
    page->next_json();
    page->send(
        R"({"type":"toy-added","backend_key":"bench","descriptor":{"DeviceName":"Bench","DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20}]}}})");
    const auto port = proxy_buttplug::testing::listening_port();

    // Ping -> Ok, one game, one request in flight.
    {
        auto game = fakes::connect_game(port, 3);
        game->next();  // DeviceAdded or nothing
        std::vector<double> us;
        for (int i = 0; i < 5200; ++i) {
            auto t0 = clock_type::now();
            game->send(R"([{"Ping":{"Id":)" + std::to_string(i + 1) + "}}]");
            auto answer = game->next(std::chrono::seconds(10));
            if (!answer) {
                std::fprintf(stderr, "no answer\n");
                return 1;
            }
            if (i >= 200) us.push_back(since_us(t0));
        }
        print("Ping -> Ok round trip (1 game)", stats(us));
    }

    std::vector<std::unique_ptr<fakes::WsPeer>> games;
    std::uint64_t next_id = 1;
    for (std::size_t target : {1u, 100u, 1000u}) {
        // From many loopback addresses, as from many hosts: one address holds only so many.
        while (games.size() < target)
            games.push_back(
                fakes::connect_game(port, 3, "test-game", "127.0.1." + std::to_string(1 + games.size() % 200)));
        // One game sending, the others connected and idle.
        {
            std::vector<double> us;
            for (int i = 0; i < 2100; ++i) {
                const auto id = next_id++;
                auto t0 = clock_type::now();
                games[0]->send(vibrate(id));
                while (next_command_id(*page) != id) {
                }
                if (i >= 100) us.push_back(since_us(t0));
                games[0]->next();  // its Ok
            }
            char label[64];
            std::snprintf(label, sizeof label, "VibrateCmd -> page, 1 sender, %zu games", target);
            print(label, stats(us));
        }
        // Every game sends one command at once, for a few rounds.
        {
            std::vector<double> us;
            const int rounds = std::max<int>(3, static_cast<int>(4000 / target));
            for (int r = 0; r < rounds; ++r) {
                std::map<std::uint64_t, clock_type::time_point> sent;
                const auto first = next_id;
                for (auto& g : games) {
                    const auto id = next_id++;
                    sent[id] = clock_type::now();
                    g->send(vibrate(id));
                }
                for (std::size_t k = 0; k < games.size(); ++k) {
                    const auto id = next_command_id(*page);
                    if (id >= first) us.push_back(since_us(sent[id]));
                }
                for (auto& g : games) g->next();  // each game's Ok
            }
            char label[64];
            std::snprintf(label, sizeof label, "VibrateCmd -> page, all %zu games at once", target);
            print(label, stats(us));
        }
    }
    std::fflush(stderr);
    std::_Exit(0);  // the run time's threads and open sockets end with the process
}
