// Buttplug envelope processing: a game's text frame read as the server reads it, then each
// envelope handled for one connection (replies and page messages go nowhere: none is connected).
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "net/line_budget.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = proxy_buttplug::parse_frame(fuzz::text(data, size));
    if (!value || !value->is_array()) return 0;
    net::LineBudget lines("[buttplug] game client 1");
    for (auto& envelope : *value) {
        nlohmann::json copy = envelope;
        (void)proxy_buttplug::split_envelope(copy);
        proxy_buttplug::process_game_message(1, std::move(envelope), lines);
    }
    return 0;
}
