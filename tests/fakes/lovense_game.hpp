#pragma once
// A game on the Lovense emulator: keep-alive HTTP/1.1 connections on 127.0.0.1.
#include <cstdint>
#include <string>

namespace fakes {

class LovenseGame {
public:
    // Connects (TCP_NODELAY); throws when the connect fails.
    explicit LovenseGame(std::uint16_t emulator_port);
    ~LovenseGame();
    LovenseGame(const LovenseGame&) = delete;
    LovenseGame& operator=(const LovenseGame&) = delete;

    // Sends GET target on the connection and reads its answer; returns its status (0 when the
    // connection failed).
    unsigned get(const std::string& target);

private:
    int fd_ = -1;
    std::string buf_;
};

// `commands` GET "/Vibrate?v=1..20" (the i-th with v = 1 + i % 20) on 4 keep-alive connections
// side by side, each waiting for its answers; returns when every one was answered. The last one
// sent on the connection that sends i = commands - 1 holds v = 1 + (commands - 1) % 20.
void lovense_burst(std::uint16_t emulator_port, int commands);

}  // namespace fakes
