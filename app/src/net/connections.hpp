#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace asio = boost::asio;

namespace net {

// Which descriptors a listener leaves to the others. Linux gives a new socket the lowest free
// descriptor, so an accepted socket's number tells how close the process is to its limit; a
// listener refuses the connection when that number reaches into the reserve it must leave free.
enum class Reserve {
    games,   // leave a quarter of the limit (8 to 64): the bridge, the log and the config keep theirs
    bridge,  // leave a sixteenth (4 to 16): the log file and the configuration keep theirs
};

// The bounds of one listener; each is a field, chosen where the listener is built. 0 = no bound.
struct ConnectionLimits {
    std::size_t total = 0;     // live connections of this listener
    std::size_t per_peer = 0;  // live connections from one peer address
    Reserve reserve = Reserve::games;
};

// A game-facing listener: far more than a page, a handful of games, a headset and a few boards
// need, and few enough that every game listener together stays within the descriptor limit
// raised at start. One host (in LAN mode) holds a quarter of it.
inline constexpr ConnectionLimits GAME_LIMITS{1024, 256, Reserve::games};
// The bridge: only its reserve; its idle connections close after the request time limit.
inline constexpr ConnectionLimits BRIDGE_LIMITS{0, 0, Reserve::bridge};

// The descriptors a listener with `reserve` leaves free under a soft limit of `limit`.
std::size_t reserved_descriptors(Reserve reserve, std::size_t limit);

// Raises the soft descriptor limit to the hard one. Returns both as they are afterwards.
struct DescriptorLimit {
    std::size_t soft = 0;
    std::size_t hard = 0;
};
DescriptorLimit raise_descriptor_limit();

class ConnectionRegistry;

// One live connection's place in its listener's registry, given up when the slot is destroyed.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

private:
    friend class ConnectionRegistry;
    ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry, asio::ip::address peer);
    void release();

    std::shared_ptr<ConnectionRegistry> registry_;
    asio::ip::address peer_;
};

// The live connections of one listener, counted in all and by peer address. Outlives the
// listener's runs: connections accepted before a stop still hold their descriptors.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    explicit ConnectionRegistry(ConnectionLimits limits) : limits_(limits) {}

    // A slot for a connection from `peer` whose socket is descriptor `fd`, or why it is refused
    // (a literal): "too many connections", "too many connections from this address",
    // "descriptor reserve".
    struct Admission {
        std::optional<ConnectionSlot> slot;
        const char* refused = nullptr;
    };
    Admission admit(const asio::ip::address& peer, int fd);

    std::size_t live() const;
    std::size_t live_from(const asio::ip::address& peer) const;

private:
    friend class ConnectionSlot;
    void leave(const asio::ip::address& peer);

    const ConnectionLimits limits_;
    mutable std::mutex mutex_;
    std::size_t live_ = 0;
    std::map<asio::ip::address, std::size_t> by_peer_;  // only addresses with live connections
};

// Runs a connection's task and keeps its slot until the task ends, however it ends.
asio::awaitable<void> holding(ConnectionSlot slot, asio::awaitable<void> task);

}  // namespace net
