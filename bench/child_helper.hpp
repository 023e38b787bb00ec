// The helper's servers in a child process, so that a benchmark measures the helper's memory apart
// from its clients': the benchmark program runs itself again with "--serve {fd}", and the child
// serves on ephemeral ports until its standard input ends. With "--serve {fd} --headset" the child
// also runs a stand-in headset, so that a page can open the relay session on
// "/?token=..&ip=127.0.0.1" and take the Lovense commands live.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "proxy/quest.hpp"

namespace bench {

// A stand-in headset on an ephemeral 127.0.0.1 port: accepts every connection and reads and
// discards what comes, each connection on a thread of its own. Lives until the process ends.
class DiscardingHeadset {
public:
    DiscardingHeadset() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        std::thread([this] {
            for (;;) {
                boost::asio::ip::tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec) return;
                std::thread([c = std::move(s)]() mutable {
                    char buf[4096];
                    boost::system::error_code e;
                    while (c.read_some(boost::asio::buffer(buf), e) > 0) {
                    }
                }).detach();
            }
        }).detach();
    }
    DiscardingHeadset(const DiscardingHeadset&) = delete;
    DiscardingHeadset& operator=(const DiscardingHeadset&) = delete;
    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

// The child's side: the real server task on ephemeral ports; writes "bridge emulator token" to
// fd `out` and runs until its standard input ends (the parent exited or closed it). With
// `headset`, the relay sessions connect to a stand-in headset.
inline int serve_child(int out, bool headset = false) {
    if (headset) proxy::testing::set_quest_port((new DiscardingHeadset())->port());  // kept to the end
    sorv_test::TempDir dir;
    auto proxy = fakes::start_proxy(&dir);
    const std::string line =
        std::to_string(proxy.bridge) + " " + std::to_string(proxy.emulator) + " " + proxy.token + "\n";
    if (::write(out, line.data(), line.size()) < 0) return 1;
    ::close(out);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
}

// The parent's side: the running child and what it serves on.
struct ChildHelper {
    pid_t pid = -1;
    unsigned bridge = 0, emulator = 0;
    std::string token;
    int input = -1;  // the child's standard input; closing it ends the child

    // Ends the child and waits for it.
    void stop() {
        if (input >= 0) ::close(input);
        input = -1;
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

// Starts this program (argv0) as the child with HOME at `home`, its standard output to /dev/null;
// nothing when it did not start (a line naming `name` on standard error says so).
inline std::optional<ChildHelper> start_child(const char* argv0, const std::string& home, const char* name) {
    int ports_pipe[2], stdin_pipe[2];
    if (::pipe(ports_pipe) != 0 || ::pipe(stdin_pipe) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(stdin_pipe[0], STDIN_FILENO);
        ::close(stdin_pipe[1]);
        ::close(ports_pipe[0]);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::setenv("HOME", home.c_str(), 1);
        const std::string fd = std::to_string(ports_pipe[1]);
        ::execl("/proc/self/exe", argv0, "--serve", fd.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(stdin_pipe[0]);
    ::close(ports_pipe[1]);
    std::string line;
    char c;
    while (::read(ports_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ChildHelper out;
    out.pid = child;
    out.input = stdin_pipe[1];
    char token[256] = {};
    if (std::sscanf(line.c_str(), "%u %u %255s", &out.bridge, &out.emulator, token) != 3) {
        std::fprintf(stderr, "%s: the helper did not start\n", name);
        return std::nullopt;
    }
    out.token = token;
    return out;
}

// The resident set of a process in KiB, -1 when unknown.
inline long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return -1;
}

}  // namespace bench
