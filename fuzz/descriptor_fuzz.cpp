// The page's device descriptors: rewritten for each message version a game may have chosen,
// registered, listed and withdrawn again.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "net/line_budget.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/server.hpp"

// Logging is silenced once per process, before any input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsing does not throw. Invalid JSON comes back discarded and is skipped.
    auto descriptor = nlohmann::json::parse(fuzz::text(data, size), nullptr, false);
    if (descriptor.is_discarded()) return 0;
    for (std::uint64_t version : {0u, 1u, 2u, 3u, 4u}) {
        // Each of versions 0 through 4 gets its own rewrite. The dump uses `replace`, so invalid
        // UTF-8 in strings cannot throw.
        const auto rewritten = proxy_buttplug::downgrade_descriptor(descriptor, version);
        (void)rewritten.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The fixed key is unregistered at the end, so each input starts with no leftover device.
    proxy_buttplug::register_device("fuzz", descriptor);
    net::LineBudget lines("[buttplug] game client 1");
    // The device list is requested for client 1 while the descriptor is registered.
    proxy_buttplug::process_game_message(1, nlohmann::json{{"RequestDeviceList", {{"Id", 1}}}}, lines);
    proxy_buttplug::unregister_device_by_key("fuzz");
    return 0;
}
