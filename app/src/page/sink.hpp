#pragma once
#include <functional>

#include <nlohmann/json.hpp>

#include "net/ring.hpp"

// The sending side of the browser link: the one way every server reaches the web page. The
// Buttplug server, the Handy emulator, the T-Code server and the watchdog (through the Handy
// stop) need only this; the link itself (proxy_buttplug/link.hpp) is the receiving side, keeps
// the link record (page/link_record.hpp) and is wired to the servers it switches by the start-up
// code.
namespace net {
class SendQueue;
}

namespace page {

// Sends one message to the current browser link; dropped when none is connected.
// Never waits: the link record's lock is an ordinary mutex held for one queue operation.
// T-Code axis values wait only as the newest value of their axis; every other message arrives,
// in order, unless the page stops reading for so long that its backlog passes 16 MiB, which
// closes the link (see deliver() in page/sink.cpp).
// Must not be called while holding the page::LINK() lock (it takes it itself); the caller may
// hold its own module's record lock (see the lock order in page/link_record.hpp). With
// Ring::later the link's writer is woken once that lock is let go and may send the message
// before this returns: only for a caller that holds no lock at all.
void forward_to_browser(nlohmann::json message, net::Ring ring = net::Ring::now);

// Puts one message into a link's outbox by the delivery rule of forward_to_browser. Used by the
// link for the messages of its own close, which must not reach a newer link.
void deliver(net::SendQueue& outbox, const nlohmann::json& message, net::Ring ring = net::Ring::now);

}  // namespace page

// Internal: exposed for tests, benchmarks and fuzz targets only.
namespace page::testing {

// Replaces where forward_to_browser sends (default: the current browser link), so that a server
// can be tested without a bridge. An empty function restores the default. Like the link, the
// replacement must never wait and must not take the state locks of the servers: some of them
// hand messages over while holding their own lock.
void set_page_sink(std::function<void(nlohmann::json)> sink);

}  // namespace page::testing
