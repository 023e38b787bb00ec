/*
 * Drives the emulator the way a game would. Each LovenseGame holds one keep-alive TCP connection
 * to the loopback emulator port and sends GET requests on it one at a time. It parses just enough
 * of each response to return the status and keep the buffered stream aligned for the next request.
 * lovense_burst runs four such connections on parallel threads.
 */
#include "fakes/lovense_game.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace fakes {

LovenseGame::LovenseGame(std::uint16_t emulator_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(emulator_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("LovenseGame: connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // When the read time-out passes, recv fails and get returns 0.
    timeval tv{10, 0};  // a silent server ends a read after 10 s
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

LovenseGame::~LovenseGame() { ::close(fd_); }

unsigned LovenseGame::get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    for (;;) {
        // A response counts as complete once its header end and its body are buffered. The body
        // length comes from a lower-case content-length header found before the header end;
        // without one the body is taken as empty.
        const auto end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto cl = buf_.find("content-length: ");
            const std::size_t length = cl < end ? std::stoul(buf_.substr(cl + 16)) : 0;
            if (buf_.size() >= end + 4 + length) {
                // The status is the three digits at offset 9, just after "HTTP/1.1 ". Only the
                // consumed response is erased, so bytes of a following response stay in buf_.
                const unsigned status = buf_.size() > 12 ? static_cast<unsigned>(std::stoul(buf_.substr(9, 3))) : 0;
                buf_.erase(0, end + 4 + length);
                return status;
            }
        }
        char tmp[4096];
        const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
        // A closed stream or a time-out gives status 0.
        if (n <= 0) return 0;
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
}

void lovense_burst(std::uint16_t emulator_port, int commands) {
    std::vector<std::thread> games;
    for (int g = 0; g < 4; ++g)
        games.emplace_back([=] {
            LovenseGame game(emulator_port);
            for (int i = g; i < commands; i += 4) game.get("/Vibrate?v=" + std::to_string(1 + i % 20));
        });
    for (auto& t : games) t.join();
}

}  // namespace fakes
