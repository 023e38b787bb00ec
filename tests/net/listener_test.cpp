// The listener's life: turns, runs and stops, and every listener of the helper while the process
// is out of descriptors: a child process under a
// low descriptor limit runs all five servers, takes its last descriptors, and games keep
// connecting. The accept loops must neither spin nor flood the log, and must accept again once
// descriptors are free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fakes/clients.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// The driver as a child with its own HOME, its standard input a pipe, its output in a file.
struct Driver {
    pid_t pid = -1;
    int in = -1;
    std::filesystem::path out;

    Driver(const std::filesystem::path& home, rlim_t descriptors) : out(home / "stdout.txt") {
        // The child's environment is made before the fork: after it, only async-signal-safe calls.
        std::vector<std::string> env_texts{"HOME=" + home.string()};
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0) env_texts.emplace_back(entry);
        }
        std::vector<char*> env;
        for (auto& text : env_texts) env.push_back(text.data());
        env.push_back(nullptr);
        char* const argv[] = {const_cast<char*>(SORV_LISTENER_DRIVER), nullptr};
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            rlimit limit{descriptors, descriptors};
            setrlimit(RLIMIT_NOFILE, &limit);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fds[0], 0);
            dup2(o, 1);
            dup2(o, 2);
            close(fds[0]);
            close(fds[1]);
            close(o);
            execve(SORV_LISTENER_DRIVER, argv, env.data());
            _exit(127);
        }
        close(fds[0]);
        in = fds[1];
    }
    ~Driver() {
        if (in >= 0) close(in);  // the end of its input ends the driver, which removes its files
        if (pid <= 0) return;
        const bool ended = fakes::eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string output() const { return sorv_test::read_file(out); }
    std::size_t count(const std::string& text) const {
        std::istringstream lines(output());
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
        return fakes::eventually([&] { return output().find(text) != std::string::npos; }, timeout);
    }
    // User plus system time of the process so far.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

struct Area {
    const char* name;  // key of the READY line
    const char* prefix;
};
constexpr Area AREAS[] = {
    {"bridge", "[http]"},     {"emulator", "[lovense]"}, {"buttplug", "[buttplug]"},
    {"handy", "[handy-emu]"}, {"tcode", "[tcode]"},
};

}  // namespace

TEST(ListenerExhaustion, AcceptErrorsAreBoundedInLogAndCpuAndEveryListenerAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker of that build probes memory through a pipe of its own; with
    // no descriptor left it takes every virtual call for a broken object and stops the driver.
    GTEST_SKIP() << "needs a build without the address and undefined-behaviour checkers";
#endif
    sorv_test::TempDir home;
    Driver driver(home.path(), 256);
    ASSERT_TRUE(driver.wait_for("READY ")) << driver.output();
    const auto out = driver.output();
    const auto ready_at = out.find("READY ") + 6;
    const auto ports = nlohmann::json::parse(out.substr(ready_at, out.find('\n', ready_at) - ready_at));

    driver.command("exhaust");
    ASSERT_TRUE(driver.wait_for("EXHAUSTED ")) << driver.output();

    // A game on every listener: each connection waits in its backlog while accepting fails.
    boost::asio::io_context ctx;
    std::vector<tcp::socket> waiting;
    for (const auto& area : AREAS) {
        tcp::socket s(ctx);
        s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), ports[area.name].get<std::uint16_t>()));
        waiting.push_back(std::move(s));
    }
    // The first failure of each listener is its plain accept error line.
    for (const auto& area : AREAS)
        ASSERT_TRUE(driver.wait_for(std::string(area.prefix) + " accept error: Too many open files (os error 24)\n"))
            << area.prefix << "\n"
            << driver.output().substr(0, 20000);

    std::map<std::string, std::size_t> before;
    for (const auto& area : AREAS) before[area.prefix] = driver.count(std::string(area.prefix) + " accept error: ");
    const double cpu_before = driver.cpu_seconds();
    const auto window = 3s;
    std::this_thread::sleep_for(window);
    const double cpu = driver.cpu_seconds() - cpu_before;
    const double seconds = std::chrono::duration<double>(window).count();

    std::ostringstream figures;
    figures << "while out of descriptors, over " << seconds << " s: cpu " << cpu << " s;";
    for (const auto& area : AREAS) {
        const std::size_t lines = driver.count(std::string(area.prefix) + " accept error: ") - before[area.prefix];
        figures << " " << area.prefix << " " << lines << " lines";
        // At most one line a second per listener (one more for where the window cuts a second).
        EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 1) << area.prefix;
    }
    std::cout << figures.str() << std::endl;
    RecordProperty("figures", figures.str());
    // Five listeners that pause between failed accepts cost next to nothing.
    EXPECT_LT(cpu, 0.25 * seconds) << figures.str();
    // The suppressed failures are counted on the later lines.
    EXPECT_GT(driver.count("more suppressed)"), 0u) << driver.output().substr(0, 20000);

    driver.command("free");
    ASSERT_TRUE(driver.wait_for("FREED"));
    // The games that waited are taken, and every listener serves new ones.
    for (const auto& area : AREAS)
        EXPECT_TRUE(driver.wait_for(std::string(area.prefix) + " accepting again ("))
            << area.prefix << "\n"
            << driver.output().substr(0, 30000);
    const auto port = [&](const char* name) { return ports[name].get<std::uint16_t>(); };
    EXPECT_EQ(fakes::http_request(port("bridge"), "GET", "/healthz").status, 200u);
    EXPECT_EQ(fakes::http_request(port("emulator"), "GET", "/GetToys").status, 200u);
    EXPECT_EQ(fakes::http_request(port("handy"), "GET", "/api/v2/connected").body, R"({"connected":true})");
    auto game = fakes::connect_game(port("buttplug"), 3);
    EXPECT_TRUE(game);
    const auto tcode_clients = driver.count("[tcode] client connected from ");
    tcp::socket player(ctx);
    player.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port("tcode")));
    EXPECT_TRUE(fakes::eventually([&] { return driver.count("[tcode] client connected from ") > tcode_clients; }));
}

namespace {

template <class T>
T run_on_strand(asio::awaitable<T> aw) {
    std::promise<T> p;
    asio::co_spawn(net::new_strand(), std::move(aw), [&](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return p.get_future().get();
}

// Holds a turn until told to let go, noting when it got it.
asio::awaitable<bool> hold_turn(net::Listener& life, std::atomic<int>& order, std::atomic<int>& mine,
                                std::future<void> release) {
    auto turn = co_await life.turn();
    mine = ++order;
    auto wait_release = [&release] { release.wait(); };
    co_await net::run_blocking(wait_release);
    co_return true;
}

// A task of the run that notes whether it was still current when it ended.
asio::awaitable<void> run_task(net::Listener& life, std::uint64_t run, std::atomic<bool>& ended_current) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ended_current = life.current(run);
}

}  // namespace

// One start or stop at a time; a stop ends the run's tasks and frees the port before it returns,
// and a task of an old run never counts as current again.
TEST(Listener, TurnsSerialiseAndAStopEndsTheRunBeforeItReturns) {
    net::start_runtime();
    net::Listener life("[unit]", net::GAME_LIMITS);

    std::atomic<int> order{0};
    std::atomic<int> first{0}, second{0};
    std::promise<void> release_first, release_second;
    auto a = std::async(std::launch::async,
                        [&] { return run_on_strand(hold_turn(life, order, first, release_first.get_future())); });
    ASSERT_TRUE(fakes::eventually([&] { return first == 1; }));
    auto b = std::async(std::launch::async,
                        [&] { return run_on_strand(hold_turn(life, order, second, release_second.get_future())); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second, 0);  // waits for the first turn
    release_first.set_value();
    ASSERT_TRUE(fakes::eventually([&] { return second == 2; }));
    release_second.set_value();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());

    std::atomic<bool> ended_current{true};
    std::atomic<int> accepted{0};
    auto start = [&]() -> asio::awaitable<std::uint64_t> {
        auto turn = co_await life.turn();
        const bool stopped = co_await life.stop(turn);
        EXPECT_FALSE(stopped);  // nothing ran yet
        auto err = life.bind(turn, boost::asio::ip::address_v4::loopback(), 0);
        EXPECT_FALSE(err) << *err;
        const auto run = life.serve(turn, [&](tcp::socket, net::ConnectionSlot) { ++accepted; });
        life.attach(turn, run_task(life, run, ended_current), "[unit] task failed: ");
        EXPECT_TRUE(life.running_on(turn, 0));
        EXPECT_FALSE(life.running_on(turn, 1));
        co_return run;
    };
    const auto run = run_on_strand(start());
    EXPECT_TRUE(life.current(run));
    const auto port = life.local_port();
    ASSERT_TRUE(port);
    boost::asio::io_context ctx;
    tcp::socket game(ctx);
    game.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), *port));
    EXPECT_TRUE(fakes::eventually([&] { return accepted == 1; }));

    auto stop = [&]() -> asio::awaitable<bool> {
        auto turn = co_await life.turn();
        const bool stopped = co_await life.stop(turn);
        co_return stopped;
    };
    EXPECT_TRUE(run_on_strand(stop()));
    // On return the task has ended, past its run, and the port is free.
    EXPECT_FALSE(ended_current);
    EXPECT_FALSE(life.current(run));
    EXPECT_FALSE(life.local_port());
    EXPECT_TRUE(std::holds_alternative<tcp::acceptor>(net::bind_tcp("127.0.0.1", *port)));
}
