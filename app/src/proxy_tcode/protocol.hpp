#pragma once
// What T-Code players send, cut into lines and tokens, and what the page receives for it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace proxy_tcode {

// The newest value of one axis.
struct Pending {
    float pos_pct = 0.0f;                   // 0.0 to 100.0
    std::optional<std::uint32_t> interval;  // milliseconds to reach the position, when the token gave one
    bool operator==(const Pending&) const = default;
};

// One token, parsed: ignored, the stop command, or a value for an axis.
struct AxisValue {
    std::string axis;  // "L0", "R3", "V9", ...
    Pending value;
    bool operator==(const AxisValue&) const = default;
};
struct StopAll {
    bool operator==(const StopAll&) const = default;
};
using Token = std::variant<std::monostate, StopAll, AxisValue>;

// The grammar of one token: axis letter and digit, a 3-5 digit magnitude, an optional I interval.
Token parse_token(std::string_view token);

// A client's receive buffer. An incomplete line may grow to MAX_LINE bytes; beyond that the
// line is dropped, and so is the rest of it up to its end when that arrives.
struct LineBuffer {
    static constexpr std::size_t MAX_LINE = 64 * 1024;
    LineBuffer() { bytes.reserve(4096); }
    void append(std::string_view data) { bytes.append(data); }
    std::string bytes;
    bool discarding = false;  // the front of `bytes` belongs to a line already dropped as too long
};

// Cuts every complete line (ended by LF, CR or CR LF) from the front of the buffer, without its end.
std::vector<std::string> drain_lines(LineBuffer& buffer);

// The tokens of one line (valid UTF-8): trimmed and split at runs of Unicode white space.
std::vector<std::string_view> split_tokens(std::string_view line);

// {"axis":..,"dur_ms":..|null,"pos_pct":..,"type":"tcode-cmd"}; "pos_pct" is the float widened, so
// that net::compact_json writes the shortest text that reads back as it.
nlohmann::json axis_message(const std::string& axis, const Pending& value);
// {"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"}
nlohmann::json stop_message();

}  // namespace proxy_tcode
