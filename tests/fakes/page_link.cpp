/*
 * Reads the shared browser-link record under its mutex to expose the current outbox and the link
 * count. It also opens a page with a 4096-byte receive buffer.
 */
#include "fakes/page_link.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "fakes/clients.hpp"
#include "page/link_record.hpp"

namespace fakes {

std::shared_ptr<net::SendQueue> current_outbox() {
    auto& s = page::LINK();
    std::lock_guard lock(s.mutex);
    return s.state.browser_tx;
}

std::uint64_t links_connected() {
    auto& s = page::LINK();
    std::lock_guard lock(s.mutex);
    return s.state.generation;
}

std::unique_ptr<WsPeer> small_buffer_page(const RunningProxy& proxy) {
    const auto before = links_connected();
    auto p = connect_page(proxy.bridge, proxy.token, 4096);
    // The count taken before connecting means a link counted earlier cannot satisfy the wait; on a
    // time-out only an expectation fails and the page is still returned.
    EXPECT_TRUE(eventually([&] { return links_connected() > before; }));
    return p;
}

}  // namespace fakes
