// What one Buttplug game can make the helper hold or spend, with the helper in a child process so
// that its memory is measured apart from the clients'. Loopback only; every phase is bounded in
// bytes and time and stops by itself. Figures go to standard error.
//   - unread: one game sends --unread-mib MiB of Ping frames (--frame-kib each) and never reads
//     an answer; the helper's RSS before, at its highest and after, and how much it took.
//   - unfinished: --conns games each send 15 MiB of a frame that announces 16 MiB, then as much
//     of one as the message limit allows, and hold them; the helper's RSS growth.
//   - fair: one game sends Ping frames of the 256 KiB limit back to back for --seconds (reading its answers)
//     beside a Lovense game's GET "/Vibrate" at about 45 a second; the Lovense game's answer
//     times and how many lines the flood wrote to the log.
//   game_bounds_bench [--unread-mib 129] [--frame-kib 256] [--conns 40] [--seconds 10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_helper.hpp"
#include "fakes/clients.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// A blocking loopback socket whose sends give up after `send_timeout` (so a helper that applies
// back-pressure shows as a send that no longer goes through).
int connect_raw(unsigned port, std::chrono::milliseconds send_timeout = 0ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    if (send_timeout.count() > 0) {
        timeval tv{static_cast<time_t>(send_timeout.count() / 1000),
                   static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends all of it; false when a send failed or timed out first (bytes sent in *sent).
bool send_all(int fd, const std::string& bytes, std::size_t* sent = nullptr) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (sent) *sent += done;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (sent) *sent += done;
    return true;
}

// The WebSocket handshake on "/"; true when the helper switched protocols.
bool upgrade(int fd, unsigned port) {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(fd, req)) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head.rfind("HTTP/1.1 101", 0) == 0;
}

// One frame of Pings of about `bytes` bytes.
std::string ping_frame(std::size_t bytes) {
    std::string text = "[";
    const std::string one = R"({"Ping":{"Id":1}})";
    while (text.size() + one.size() + 2 < bytes) text += (text.size() > 1 ? "," : "") + one;
    return fakes::RawWs::frame(1, true, text.size() + 1, text + "]");
}

struct Rss {
    long before = 0, peak = 0, after = 0;
};

void sample_peak(pid_t pid, Rss& rss, std::atomic<bool>& stop) {
    while (!stop) {
        rss.peak = std::max(rss.peak, bench::rss_kib(pid));
        std::this_thread::sleep_for(20ms);
    }
}

void unread(pid_t pid, unsigned port, std::size_t mib, std::size_t frame_kib) {
    Rss rss;
    rss.before = rss.peak = bench::rss_kib(pid);
    std::atomic<bool> stop{false};
    std::thread sampler(sample_peak, pid, std::ref(rss), std::ref(stop));
    const int fd = connect_raw(port, 3000ms);
    if (fd < 0 || !upgrade(fd, port)) {
        std::fprintf(stderr, "unread: no game connection\n");
        std::exit(1);
    }
    const std::string frame = ping_frame(frame_kib * 1024);
    std::size_t sent = 0;
    const auto start = clock_type::now();
    bool held_back = false;
    while (sent < mib * 1024 * 1024)
        if (!send_all(fd, frame, &sent)) {
            held_back = true;  // the helper stopped reading this game
            break;
        }
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    std::this_thread::sleep_for(1s);
    rss.after = bench::rss_kib(pid);
    stop = true;
    sampler.join();
    ::close(fd);
    std::fprintf(stderr, "unread: %.1f MiB of %zu KiB Ping frames sent in %.1f s without reading%s\n", sent / 1048576.0,
                 frame_kib, secs, held_back ? " (then the helper read no further: back-pressure)" : "");
    std::fprintf(stderr, "  helper RSS before %ld KiB, highest %ld KiB, after %ld KiB: growth %+.1f MiB (highest)\n",
                 rss.before, rss.peak, rss.after, (rss.peak - rss.before) / 1024.0);
}

void unfinished(pid_t pid, unsigned port, int conns) {
    struct Case {
        const char* what;
        std::uint64_t announced;
        std::size_t sent;
    } cases[] = {
        {"15 MiB of a frame announcing 16 MiB", 16u << 20, 15u << 20},
        {"255 KiB of a frame announcing 256 KiB (the limit)", 256u << 10, 255u << 10},
    };
    for (const auto& c : cases) {
        const long before = bench::rss_kib(pid);
        std::vector<int> fds;
        std::size_t taken = 0;
        const std::string frame = fakes::RawWs::frame(1, true, c.announced, std::string(c.sent, 'x'));
        for (int i = 0; i < conns; ++i) {
            const int fd = connect_raw(port, 2000ms);
            if (fd < 0 || !upgrade(fd, port)) continue;
            std::size_t sent = 0;
            send_all(fd, frame, &sent);
            taken += sent;
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(1s);
        const long held = bench::rss_kib(pid);
        for (int fd : fds) ::close(fd);
        std::fprintf(stderr, "unfinished: %d games, %s (%.0f MiB went out): helper RSS %+.1f MiB while held\n", conns,
                     c.what, taken / 1048576.0, (held - before) / 1024.0);
        std::this_thread::sleep_for(500ms);
    }
}

std::size_t log_lines(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const char* name : {"helper.log", "helper.log.1"}) {
        std::ifstream in(dir / name);
        std::string line;
        while (std::getline(in, line)) ++n;
    }
    return n;
}

void fair(unsigned port, unsigned emulator, int seconds, const std::filesystem::path& log_dir) {
    const std::size_t lines_before = log_lines(log_dir);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> frames{0};
    std::thread flood([&] {
        const int fd = connect_raw(port);
        if (fd < 0 || !upgrade(fd, port)) return;
        std::thread reader([fd] {
            char buf[65536];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        });
        const std::string frame = ping_frame(256 * 1024 - 64);
        while (!stop && send_all(fd, frame)) ++frames;
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
    });
    std::this_thread::sleep_for(300ms);  // the flood is under way
    const int game = connect_raw(emulator);
    std::vector<double> ms;
    int failed = 0;
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    for (int i = 0; clock_type::now() < end; ++i) {
        const std::string req = "GET /Vibrate?v=" + std::to_string(i % 20) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const auto t0 = clock_type::now();
        std::string head;
        char buf[4096];
        bool ok = send_all(game, req);
        while (ok && head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(game, buf, sizeof buf, 0);
            if (n <= 0)
                ok = false;
            else
                head.append(buf, static_cast<std::size_t>(n));
        }
        // The answer's body is short and follows at once.
        const auto cl = head.find("Content-Length: ");
        if (ok && cl != std::string::npos) {
            const std::size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
            std::size_t have = head.size() - head.find("\r\n\r\n") - 4;
            while (have < len) {
                const ssize_t n = ::recv(game, buf, sizeof buf, 0);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
            }
        }
        if (!ok) {
            ++failed;
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        std::this_thread::sleep_until(t0 + 22ms);
    }
    stop = true;
    flood.join();
    ::close(game);
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * q))];
    };
    std::this_thread::sleep_for(500ms);
    std::fprintf(stderr,
                 "fair: %zu frames of 256 KiB Pings in %d s beside GET /Vibrate: %zu answered (%d failed), "
                 "median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                 frames.load(), seconds, ms.size(), failed, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back());
    std::fprintf(stderr, "  log lines written meanwhile: %zu\n", log_lines(log_dir) - lines_before);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return bench::serve_child(std::atoi(argv[2]));
    std::size_t unread_mib = 129, frame_kib = 256;
    int conns = 40, seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--unread-mib")
            unread_mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (k == "--frame-kib")
            frame_kib = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--conns")
            conns = std::max(0, std::atoi(argv[i + 1]));
        else if (k == "--seconds")
            seconds = std::max(0, std::atoi(argv[i + 1]));
    }
    ::signal(SIGPIPE, SIG_IGN);
    sorv_test::TempDir home;
    auto helper = bench::start_child(argv[0], home.path().string(), "game_bounds");
    if (!helper) return 2;
    auto page = fakes::connect_page(static_cast<std::uint16_t>(helper->bridge), helper->token);
    const unsigned port = fakes::free_port();
    page->send(R"({"type":"enable","port":)" + std::to_string(port) + "}");
    if (page->next_json().value("listening", false) != true) {
        std::fprintf(stderr, "game_bounds: the Buttplug server did not start\n");
        return 2;
    }
    // The page reads in the background all along, as a live page does.
    if (unread_mib > 0) unread(helper->pid, port, unread_mib, frame_kib);
    if (conns > 0) unfinished(helper->pid, port, conns);
    if (seconds > 0) fair(port, helper->emulator, seconds, home.path() / "Library/Logs/Sorvalinth");
    helper->stop();
    std::_Exit(0);
}
