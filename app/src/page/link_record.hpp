#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/send_queue.hpp"

// The current browser link's outbox record: which link the page is reached through. The link
// session (proxy_buttplug/link.cpp) writes it at its connect and close; the sink (page/sink.hpp)
// reads it for every message to the page. It has a lock of its own, apart from the Buttplug
// registry (proxy_buttplug::STATE), so that the game servers' messages to the page never contend
// with the Buttplug games' and devices' bookkeeping.
//
// Lock order: this record's lock comes after every other record's lock and before none. A caller
// may hold the lock of its own module's record while it takes this one (proxy_buttplug::STATE at
// the close of the current link, proxy_tcode::STATE when the T-Code server hands its values and
// its stop to the sink); nothing that holds this lock takes another record's lock, only the
// outbox's own (net::SendQueue's) and, on an overflow, the run time's for the posted close.
namespace page {

struct LinkRecord {
    // The current browser link's outbox; empty while no link is current. The link session owns
    // its writer task: a newer link closes this outbox as it takes the place (the old writer sends
    // what waits and ends, unless its own session aborts it first when it closes); the current
    // link closes and clears it when it ends, then aborts its writer.
    std::shared_ptr<net::SendQueue> browser_tx;
    // Links connected since start; a link is current while this equals its bridge number. Never
    // decreases (only the tests' reset of the process records sets it back).
    std::uint64_t generation = 0;
};

struct SharedLinkRecord {
    // Held only for one look-up, one swap or one queue operation, never across a suspension;
    // not re-entrant.
    std::mutex mutex;
    LinkRecord state;
};

// The process-wide link record, created on first use and never destroyed.
SharedLinkRecord& LINK();

}  // namespace page
