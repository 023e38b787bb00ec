/*
 * Holds the process-wide bridge state and thin wrappers that turn JSON into compact text and read
 * one frame's text into a JSON value.
 */
#include "proxy_buttplug/state.hpp"

#include "base/json_read.hpp"
#include "net/json_text.hpp"

namespace proxy_buttplug {

SharedBridgeState& STATE() {
    // Since it is never deleted, the reference stays valid even for code that runs during static
    // destruction.
    static SharedBridgeState& s = *new SharedBridgeState();
    return s;
}

std::string compact(const nlohmann::json& value) { return net::compact_text_or_empty(value); }

std::optional<nlohmann::json> parse_frame(std::string_view text) {
    auto read = base::read_json_text(text);
    if (!read.ok()) return std::nullopt;
    // Moved out rather than copied, so a large frame is not duplicated.
    return std::move(read.value);
}

}  // namespace proxy_buttplug
