// The helper core for the descriptor-exhaustion check, run as a child process under a low
// descriptor limit: the bridge and the Lovense emulator on ephemeral ports, the Buttplug, Handy
// and T-Code servers started on ephemeral ports, then one JSON line
// READY {"bridge":port,"buttplug":port,"emulator":port,"handy":port,"tcode":port}.
// Commands on standard input, one a line: "exhaust" takes every free descriptor of the process
// (answer "EXHAUSTED {n}"), "free" gives them back (answer "FREED"). End of input ends it.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "net/runtime.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_tcode/server.hpp"

namespace {

std::optional<std::string> run_sync(boost::asio::awaitable<std::optional<std::string>> aw) {
    std::promise<std::optional<std::string>> p;
    boost::asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr e, std::optional<std::string> v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return p.get_future().get();
}

void say(const std::string& line) {
    // The log sink writes to standard output too: one locked write per line.
    flockfile(stdout);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace

int main() {
    try {
        sorv_test::TempDir dir;
        auto p = fakes::start_proxy(&dir);
        for (auto* start : {&proxy_buttplug::enable_server_internal, &proxy_handy_emu::enable, &proxy_tcode::enable})
            if (auto err = run_sync((*start)(0))) throw std::runtime_error(*err);
        nlohmann::json ready = {{"bridge", p.bridge},
                                {"emulator", p.emulator},
                                {"buttplug", proxy_buttplug::testing::listening_port()},
                                {"handy", proxy_handy_emu::testing::listening_port().value_or(0)},
                                {"tcode", proxy_tcode::testing::bound_port().value_or(0)}};
        say("READY " + ready.dump());

        std::vector<int> taken;
        taken.reserve(1 << 16);  // no allocation while the process has no descriptor left
        std::string command;
        while (std::getline(std::cin, command)) {
            if (command == "exhaust") {
                for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
                say("EXHAUSTED " + std::to_string(taken.size()));
            } else if (command == "free") {
                for (int fd : taken) close(fd);
                taken.clear();
                say("FREED");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "listener driver failed: %s\n", e.what());
        std::_Exit(1);
    }
    // The run time's threads are still serving: leave without running destructors.
    std::fflush(stdout);
    std::_Exit(0);
}
