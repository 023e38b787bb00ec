#pragma once
// A WebSocket client on 127.0.0.1 that reads in the background: waiting for a message may time
// out without spoiling the stream, so tests can check both what arrives and what does not.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fakes {

class WsPeer {
public:
    // Connects and completes the handshake; throws when either fails. A receive buffer size
    // other than 0 is set on the socket before it connects (the system tunes it otherwise). A
    // source address other than "" is the loopback address the connection comes from.
    WsPeer(std::uint16_t port, const std::string& target = "/", int receive_buffer = 0, const std::string& source = {});
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    // Queued and sent in order; never blocks.
    void send(const std::string& text);
    void send_json(const nlohmann::json& value) { send(value.dump()); }
    void send_binary(const std::string& data);

    // The next text or binary message; nullopt when the time-out passes or the stream ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // The next message parsed as JSON; throws when none arrives in time or it is no JSON.
    nlohmann::json next_json(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // True when nothing arrives within the period (and nothing is waiting already).
    bool quiet_for(std::chrono::milliseconds period);
    // Messages received so far and not yet taken.
    std::size_t pending() const;

    // Stops reading from the socket (what the server sends then waits in the system's buffers,
    // as for a page that stopped reading) and starts again. A read already under way completes;
    // no other starts once pause_reading has returned.
    void pause_reading();
    void resume_reading();

    // Closing handshake; waits (bounded) until the server has closed too.
    void close();
    // Ends the TCP connection at once, without a close frame.
    void drop();
    // True once the stream has ended (server closed, failed, or close/drop done).
    bool ended() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The web page on "/game-link" of the bridge, with the pairing token in the query.
std::unique_ptr<WsPeer> connect_page(std::uint16_t bridge_port, const std::string& token, int receive_buffer = 0);

// A Buttplug game: connects to the Buttplug port and, when `version` is given, sends
// RequestServerInfo with it and takes the ServerInfo answer.
std::unique_ptr<WsPeer> connect_game(std::uint16_t port, std::optional<std::uint64_t> version = std::nullopt,
                                     const std::string& name = "test-game", const std::string& source = {});

}  // namespace fakes
