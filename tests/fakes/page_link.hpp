#pragma once
// The browser link as tests look at it: the current link's outbox, how many links have
// connected, and a page whose socket has a small receive buffer.
#include <cstdint>
#include <memory>

#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "net/send_queue.hpp"

namespace fakes {

// The current link's outbox (empty while no link is current).
std::shared_ptr<net::SendQueue> current_outbox();
// Links connected since start.
std::uint64_t links_connected();
// A page whose socket has a 4 KiB receive buffer, so that what the sockets hold is known; waits
// until it is the current link.
std::unique_ptr<WsPeer> small_buffer_page(const RunningProxy& proxy);

}  // namespace fakes
