// Lovense emulator figures, loopback only:
//  1. latency from a game's POST "/command" to the frame on the page's live Quest WebSocket
//     (median and p99 over 10,000 commands, one keep-alive game connection);
//  2. emulator requests per second under a load client (several keep-alive connections,
//     GET "/Vibrate" with no live session, so every command takes the queue path).
// Log lines go to a scratch HOME and standard output is discarded; figures go to stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_headset.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "proxy/quest.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// A minimal keep-alive HTTP/1.1 client on 127.0.0.1.
class GameClient {
public:
    explicit GameClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~GameClient() { ::close(fd_); }
    void send(const std::string& request) {
        std::size_t off = 0;
        while (off < request.size()) {
            auto n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            off += static_cast<std::size_t>(n);
        }
    }
    // Reads one response with a Content-Length body; returns its status.
    int read_response() {
        for (;;) {
            auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                auto cl = buf_.find("content-length: ");
                if (cl == std::string::npos || cl > end) cl = buf_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) length = std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= end + 4 + length) {
                    int status = std::stoi(buf_.substr(9, 3));
                    buf_.erase(0, end + 4 + length);
                    return status;
                }
            }
            char tmp[8192];
            auto n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) throw std::runtime_error("recv");
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

std::string post_command(int level) {
    std::string body = R"({"command":"Function","action":"Vibrate:)" + std::to_string(level) + R"(","toy":"srvln1"})";
    return "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int commands = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int load_requests = argc > 2 ? std::atoi(argv[2]) : 200000;
    const int load_clients = argc > 3 ? std::atoi(argv[3]) : 4;

    sorv_test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    fakes::FakeHeadset headset;
    proxy::testing::set_quest_port(headset.port());
    sorv_test::TempDir config;
    auto p = fakes::start_proxy(&config);

    // 1. Latency to the live WebSocket.
    {
        fakes::WsClient page;
        page.connect(p.bridge, "/?token=" + p.token + "&ip=127.0.0.1", p.auth());
        if (!headset.accept()) return 2;
        fakes::eventually([] {
            std::lock_guard lock(page::ACTIVE_WS().mutex);
            return page::ACTIVE_WS().sender.has_value();
        });
        GameClient game(p.emulator);
        std::vector<double> us;
        us.reserve(static_cast<std::size_t>(commands));
        for (int i = -500; i < commands; ++i) {  // 500 warm-up commands
            const auto t0 = Clock::now();
            game.send(post_command(1 + (i & 15)));
            if (!page.read()) return 3;
            const auto t1 = Clock::now();
            if (game.read_response() != 200) return 4;
            if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        std::fprintf(stderr,
                     "POST /command -> live WebSocket frame, %d commands: median %.1f us, p99 %.1f us, max %.1f us\n",
                     commands, percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
        page.close();
        headset.close_connection();
    }
    // Wait until the session is gone, so the load takes the queue path.
    fakes::eventually([] {
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        return !page::ACTIVE_WS().sender.has_value();
    });

    // 2. Requests per second under load.
    {
        std::atomic<int> failures{0};
        const int per_client = load_requests / load_clients;
        const std::string request = "GET /Vibrate?v=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < load_clients; ++c) {
            threads.emplace_back([&] {
                try {
                    GameClient game(p.emulator);
                    // A small pipeline depth keeps the connection busy without unbounded queueing.
                    constexpr int depth = 4;
                    int sent = 0, answered = 0;
                    while (answered < per_client) {
                        while (sent < per_client && sent - answered < depth) {
                            game.send(request);
                            ++sent;
                        }
                        if (game.read_response() != 200) ++failures;
                        ++answered;
                    }
                } catch (...) {
                    ++failures;
                }
            });
        }
        for (auto& t : threads) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::fprintf(stderr, "GET /Vibrate under load, %d clients, %d requests: %.0f requests/s (%d failures)\n",
                     load_clients, per_client * load_clients, per_client * load_clients / secs, failures.load());
    }
    std::fflush(stderr);
    std::_Exit(0);  // the run time's threads end with the process
}
