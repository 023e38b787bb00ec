/*
 * Restores process-wide state between tests in a fixed order. Server tasks and page-started
 * servers are stopped first. Each module's shared record is then replaced by a default-built one
 * under its own mutex. Finally the test seams of proxy, platform, updater, governor, config and
 * logger are set back. Stops run as coroutines on the shared run time and are waited on through
 * futures.
 */
#include "fakes/process_reset.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.hpp"
#include "governor/governor.hpp"
#include "log/logger.hpp"
#include "net/runtime.hpp"
#include "page/link_record.hpp"
#include "page/sink.hpp"
#include "platform/local_address.hpp"
#include "platform/random.hpp"
#include "platform/serial_ports.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_v2.hpp"
#include "proxy/quest.hpp"
#include "proxy/server.hpp"
#include "proxy/watchdog.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_handy_emu/state.hpp"
#include "proxy_tcode/server.hpp"
#include "proxy_tcode_output/records.hpp"
#include "updater/updater.hpp"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;

// Runs a stop on the shared run time and waits for its end.
void run_to_end(asio::awaitable<void> stop) {
    // The run time is started before spawning so the strand has threads to run on; get() blocks
    // until the stop ends and rethrows anything it threw.
    net::start_runtime();
    asio::co_spawn(net::new_strand(), std::move(stop), asio::use_future).get();
}

std::size_t tcode_clients() {
    auto& shared = proxy_tcode::STATE();
    std::lock_guard lock(shared.mutex);
    return shared.state.clients;
}

void stop_page_servers() {
    // The stop messages go nowhere: no page of the next test may see them.
    page::testing::set_page_sink([](nlohmann::json) {});
    run_to_end(proxy_buttplug::stop_server([](nlohmann::json) {}));
    run_to_end(proxy_handy_emu::disable());
    run_to_end(proxy_tcode::disable());
    // T-Code clients outlive a stop and tell the page when they end: an earlier test's client
    // still reading what it was sent ends here, not under the next test's page.
    for (int i = 0; i < 5000 && tcode_clients() != 0; ++i) std::this_thread::sleep_for(1ms);
    // An empty sink and observer put back the product's own behaviour after the silent sink used
    // during the stops.
    page::testing::set_page_sink({});
    proxy_tcode::testing::set_tick_observer({});
}

void reset_proxy() {
    proxy::ports() = proxy::Ports{};
    {
        auto& active = page::ACTIVE_WS();
        std::lock_guard lock(active.mutex);
        active.sender.reset();
    }
    {
        auto& pending = page::PENDING_LOVENSE();
        std::lock_guard lock(pending.mutex);
        pending.commands.clear();
        pending.dropped = 0;
    }
    {
        auto& player = proxy::PATTERN_V2();
        std::lock_guard lock(player.mutex);
        player.state = proxy::PatternV2State{};
    }
    proxy::testing::set_pattern_clock({});
    proxy::testing::set_pattern_period(16ms);
    proxy::testing::set_watchdog_period(15s);
    proxy::testing::set_quest_port(0);
}

void reset_buttplug() {
    {
        auto& shared = proxy_buttplug::STATE();
        std::lock_guard lock(shared.mutex);
        shared.state = proxy_buttplug::BridgeState{};
    }
    proxy_buttplug::testing::forget_firsts();
}

void reset_page() {
    auto& link = page::LINK();
    std::shared_ptr<net::SendQueue> outbox;
    {
        std::lock_guard lock(link.mutex);
        // The outbox is moved out under the lock and closed after it is released, so close never
        // runs while the link mutex is held.
        outbox = std::move(link.state.browser_tx);
        link.state = page::LinkRecord{};
    }
    // Closed like any replaced link's outbox, so an old link's writer ends.
    if (outbox) outbox->close();
}

void reset_handy() {
    auto& record = proxy_handy_emu::STATE();
    std::lock_guard lock(record.mutex);
    record.state = proxy_handy_emu::HandyState{};
}

void reset_tcode() {
    auto& shared = proxy_tcode::STATE();
    std::lock_guard lock(shared.mutex);
    const std::size_t clients = shared.state.clients;  // a live count, kept
    shared.state = proxy_tcode::TCodeState{};
    shared.state.clients = clients;
}

void reset_tcode_output() {
    std::map<std::string, std::shared_ptr<proxy_tcode_output::OpenPort>> left;
    {
        auto& open = proxy_tcode_output::OPEN_PORTS();
        std::lock_guard lock(open.mutex);
        // The open ports are swapped out under the lock; this function's references to them are
        // dropped when left leaves scope, outside the lock.
        left.swap(open.value);
    }
    proxy_tcode_output::clear_probe_cache();
    proxy_tcode_output::testing::set_timings(proxy_tcode_output::Timings{});
    proxy_tcode_output::testing::set_cache_clock({});
}

void reset_platform() {
    platform::set_local_ipv4_lookup({});
    platform::set_serial_port_enumerator({});
    platform::testing::set_getrandom({});
}

}  // namespace

void reset_process_records() {
    // Servers are stopped before any record is reset, so no running task writes into a freshly
    // reset record.
    proxy::testing::stop_server_tasks();
    stop_page_servers();
    reset_buttplug();
    reset_page();
    reset_handy();
    reset_tcode();
    reset_tcode_output();
    reset_proxy();
    reset_platform();
    updater::forget_status();
    governor::testing::forget_level();
    config::testing::forget_store();
    logger::testing::forget_lines_and_file();
}

}  // namespace sorv_test
