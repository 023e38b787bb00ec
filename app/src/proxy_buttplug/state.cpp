#include "proxy_buttplug/state.hpp"

#include "net/json_text.hpp"

namespace proxy_buttplug {

SharedBridgeState& STATE() {
    static SharedBridgeState& s = *new SharedBridgeState();
    return s;
}

std::string compact(const nlohmann::json& value) {
    try {
        return net::compact_json(value, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "[]";
    }
}

namespace {
// Messages of the page and of games nest a handful of levels; this leaves ample room.
constexpr std::size_t MAX_NESTING = 128;

bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}
}  // namespace

std::optional<nlohmann::json> parse_frame(std::string_view text) {
    if (!nesting_within(text, MAX_NESTING)) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace proxy_buttplug
