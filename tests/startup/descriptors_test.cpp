// The real executable with every server on, its descriptor limit lowered from outside to what it
// holds plus a few: idle connections on each listener in turn take what they can, and the process
// lives, the bridge answers, and each listener serves again once they are gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "fakes/clients.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// Forks and runs the headless executable with HOME in a temporary directory and its output in a
// file; the destructor stops it with SIGTERM and reaps it.
struct Helper {
    pid_t pid = -1;
    std::filesystem::path out;
    explicit Helper(const std::filesystem::path& home) : out(home / "stdout.txt") {
        pid = fork();
        if (pid == 0) {
            // In the child only: standard output and error share one file, so count() sees every
            // log line.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(o, 2);
            // Distinct exit codes tell a failed chdir (126) from a failed exec (127).
            if (chdir(home.c_str()) != 0) _exit(126);
            setenv("HOME", home.c_str(), 1);
            // Cleared so the data directory follows HOME, where the test reads the config file.
            unsetenv("XDG_DATA_HOME");
            execl(SORV_HEADLESS_BIN, SORV_HEADLESS_BIN, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Helper() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // WNOHANG returns 0 only while the child still runs; once it has exited or been reaped, the
    // result is false.
    bool alive() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
    std::string output() const { return sorv_test::read_file(out); }
    std::size_t count(const std::string& text) const {
        const auto all = output();
        std::size_t n = 0;
        // The search resumes one past each match, so overlapping occurrences are counted too.
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Counts the entries of /proc/<pid>/fd, a Linux-only view of the child's open descriptors.
    std::size_t open_descriptors() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            ++n;
        return n;
    }
};

// 8765 is the port of the bridge that the page connects to.
bool healthz_answers() { return fakes::http_request(8765, "GET", "/healthz").status == 200; }

struct Target {
    const char* name;
    std::uint16_t port;
    std::function<bool()> serves;  // a fresh client is served as usual
};

}  // namespace

TEST(Descriptors, IdleConnectionsOnEachListenerNeitherEndTheProcessNorStopTheBridge) {
    sorv_test::TempDir home;
    Helper helper(home.path());
    ASSERT_TRUE(
        fakes::eventually([&] { return helper.output().find("[helper] LAN mode OFF") != std::string::npos; }, 20s))
        << helper.output();
    EXPECT_NE(helper.output().find("[helper] descriptor limit "), std::string::npos);
    std::ifstream config(home.path() / ".local/share/com.sorvalinth.helper/helper-config.json");
    // The token the helper wrote to its config, needed to open the page link.
    const std::string token = nlohmann::json::parse(config).at("token");

    auto page = fakes::connect_page(8765, token);
    const std::uint16_t buttplug = fakes::free_port(), handy = fakes::free_port(), tcode = fakes::free_port();
    page->send_json({{"type", "enable"}, {"port", buttplug}});
    page->send_json({{"type", "handy-emu-enable"}, {"port", handy}});
    page->send_json({{"type", "tcode-enable"}, {"port", tcode}});
    // Waits until all three servers enabled above have logged that they listen.
    ASSERT_TRUE(fakes::eventually([&] { return helper.count("server listening on 127.0.0.1:") == 3; }, 10s))
        << helper.output();

    // What it holds now, plus 16.
    const rlim_t lowered = helper.open_descriptors() + 16;
    rlimit now{};
    // The current limits are read first so the hard limit stays as it was.
    ASSERT_EQ(prlimit(helper.pid, RLIMIT_NOFILE, nullptr, &now), 0);
    rlimit limit{lowered, now.rlim_max};
    ASSERT_EQ(prlimit(helper.pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    const std::vector<Target> targets{
        {"lovense", 6010, [] { return fakes::http_request(6010, "GET", "/GetToys").status == 200; }},
        {"buttplug", buttplug,
         [&] {
             try {
                 return fakes::connect_game(buttplug, 3) != nullptr;
             } catch (const std::exception&) {
                 return false;
             }
         }},
        {"handy", handy, [&] { return fakes::http_request(handy, "GET", "/api/v2/connected").status != 0; }},
        {"tcode", tcode,
         [&] {
             const auto before = helper.count("[tcode] client connected from");
             fakes::port_open(tcode);
             return fakes::eventually([&] { return helper.count("[tcode] client connected from") > before; }, 3s);
         }},
    };
    asio::io_context io;
    for (const auto& target : targets) {
        std::vector<tcp::socket> idle;
        // Up to 64 connections per listener; failed connects are ignored, since the lowered limit
        // is meant to leave some unanswered.
        for (int i = 0; i < 64; ++i) {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target.port), ec);
            if (!ec) idle.push_back(std::move(s));
        }
        // Gives the helper time to accept what it can before the checks.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(helper.alive()) << target.name << "\n" << helper.output();
        EXPECT_TRUE(healthz_answers()) << target.name;
        // The page's link is still there and a new one opens (a reload of the page: the new link
        // takes over, and asks for the Buttplug server again).
        EXPECT_FALSE(page->ended()) << target.name;
        // The new link replaces the old one, so the Buttplug server is asked for again right
        // after.
        ASSERT_NO_THROW(page = fakes::connect_page(8765, token)) << target.name;
        page->send_json({{"type", "enable"}, {"port", buttplug}});
        // Closing the idle sockets frees the helper's descriptors, after which the listener must
        // serve a fresh client within ten seconds.
        idle.clear();
        EXPECT_TRUE(fakes::eventually(target.serves, 10s)) << target.name << " does not serve again\n"
                                                           << helper.output();
    }
    // At least one log line names the descriptor reserve once connections have taken what they
    // could.
    EXPECT_GE(helper.count(": descriptor reserve"), 1u) << helper.output();
    EXPECT_EQ(helper.count("event loop error"), 0u) << helper.output();
    EXPECT_TRUE(helper.alive());
}
