/*
 * Admits a listener's connections and counts them. admit first checks the accepted socket's
 * descriptor number against the reserve under the soft limit in force now, then, under the
 * registry mutex, the total and per-peer bounds. It hands out a ConnectionSlot that shares
 * ownership of the registry; destroying or overwriting that slot calls leave, which undoes both
 * counts. holding ties a slot's life to a connection's task.
 */
#include "net/connections.hpp"

#include <algorithm>

#include <sys/resource.h>

namespace net {

std::size_t reserved_descriptors(Reserve reserve, std::size_t limit) {
    // Example: a soft limit of 1024 gives 256 clamped to 64 for games and 16 for the bridge; a
    // limit of 100 gives 25 and 6.
    if (reserve == Reserve::games) return std::clamp<std::size_t>(limit / 4, 8, 64);
    return std::clamp<std::size_t>(limit / 16, 4, 16);
}

namespace {

// The soft limit in force now: another process may lower or raise it while the helper runs.
std::size_t soft_limit() {
    rlimit lim{};
    // An unreadable or unlimited limit reads as SIZE_MAX, which admit takes as no reserve check at
    // all.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
    rlimit lim{};
    // When the limits cannot be read, both fields of the result stay 0.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        // A failed setrlimit leaves lim as read, so the result reports the limits actually in
        // force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    auto figure = [](rlim_t v) { return v == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(v); };
    return {figure(lim.rlim_cur), figure(lim.rlim_max)};
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry, asio::ip::address peer)
    : registry_(std::move(registry)), peer_(std::move(peer)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // This slot's place is given up before taking the other's; the other's registry is moved
        // out, so its destructor releases nothing.
        release();
        registry_ = std::move(other.registry_);
        peer_ = other.peer_;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    // Moving registry_ out empties it, so a later release on the same slot does nothing.
    if (auto registry = std::move(registry_)) registry->leave(peer_);
}

ConnectionRegistry::Admission ConnectionRegistry::admit(const asio::ip::address& peer, int fd) {
    const std::size_t limit = soft_limit();
    // A negative fd skips the check. Example: soft limit 1024, reserve 64: fd 960 is refused since
    // 960 + 64 reaches 1024, fd 959 passes.
    if (fd >= 0 && limit != SIZE_MAX) {
        const std::size_t reserve = reserved_descriptors(limits_.reserve, limit);
        if (static_cast<std::size_t>(fd) + reserve >= limit) return {std::nullopt, "descriptor reserve"};
    }
    std::lock_guard lock(mutex_);
    if (limits_.total != 0 && live_ >= limits_.total) return {std::nullopt, "too many connections"};
    // Looked up only after the total check, so that refusal adds no entry; operator[] starts a new
    // peer at 0.
    auto& from_peer = by_peer_[peer];
    if (limits_.per_peer != 0 && from_peer >= limits_.per_peer) {
        if (from_peer == 0) by_peer_.erase(peer);
        return {std::nullopt, "too many connections from this address"};
    }
    ++from_peer;
    ++live_;
    // shared_from_this requires the registry to be held by a shared_ptr; the slot keeps it alive
    // as long as the slot lives.
    return {ConnectionSlot(shared_from_this(), peer), nullptr};
}

void ConnectionRegistry::leave(const asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    --live_;
    // The entry goes when its count reaches 0, keeping by_peer_ to addresses with live
    // connections.
    if (auto it = by_peer_.find(peer); it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
}

std::size_t ConnectionRegistry::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t ConnectionRegistry::live_from(const asio::ip::address& peer) const {
    std::lock_guard lock(mutex_);
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second;
}

asio::awaitable<void> holding(ConnectionSlot slot, asio::awaitable<void> task) {
    // A local of the coroutine frame, so the slot is released only when the frame is destroyed,
    // after the task returns or throws.
    const ConnectionSlot held = std::move(slot);
    co_await std::move(task);
}

}  // namespace net
