#include "proxy_tcode/protocol.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace proxy_tcode {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digit_run(std::string_view s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
}

bool axis_accepted(char letter, char digit) {
    if (letter == 'V') return true;
    return digit == '0' || digit >= '3';  // L1, L2, R1 and R2 are not axes we carry
}

}  // namespace

Token parse_token(std::string_view t) {
    if (t.empty()) return std::monostate{};
    if (t.size() == 5) {
        static constexpr std::string_view stop = "DSTOP";
        bool same = true;
        for (std::size_t i = 0; i < 5; ++i) {
            char c = t[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = same && c == stop[i];
        }
        if (same) return StopAll{};
    }
    // All checks below are on ASCII bytes; the bytes of other characters never match them.
    if (t.size() < 2) return std::monostate{};
    char letter = t[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter != 'L' && letter != 'R' && letter != 'V') return std::monostate{};
    if (!is_digit(t[1]) || !axis_accepted(letter, t[1])) return std::monostate{};

    const std::size_t digits = digit_run(t, 2);
    if (digits < 3 || digits > 5) return std::monostate{};
    std::uint32_t v = 0;
    for (std::size_t i = 2; i < 2 + digits; ++i) v = v * 10 + static_cast<std::uint32_t>(t[i] - '0');
    const std::uint32_t m = digits == 3 ? v * 10 : digits == 4 ? v : v / 10;

    AxisValue out;
    out.axis = {letter, t[1]};
    // In 32-bit floats on purpose: players and boards work at this precision.
    out.value.pos_pct = std::min(static_cast<float>(m) / 99.99f, 100.0f);

    const std::size_t after = 2 + digits;
    if (after < t.size() && (t[after] == 'I' || t[after] == 'i')) {
        const std::size_t n = digit_run(t, after + 1);
        std::uint32_t ms = 0;
        auto [ptr, ec] = std::from_chars(t.data() + after + 1, t.data() + after + 1 + n, ms);
        if (n > 0 && ec == std::errc()) out.value.interval = ms;
        (void)ptr;
    }
    // Anything else after the magnitude (a speed suffix such as S50) is ignored.
    return out;
}

std::vector<std::string> drain_lines(LineBuffer& buffer) {
    std::vector<std::string> lines;
    std::string& b = buffer.bytes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = b.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        std::size_t next = end + 1;
        if (b[end] == '\r' && next < b.size() && b[next] == '\n') ++next;
        if (buffer.discarding)
            buffer.discarding = false;  // the tail of a line that was too long
        else
            lines.emplace_back(b, start, end - start);
        start = next;
    }
    b.erase(0, start);
    // Failure policy: a peer that never ends its line must not grow our memory; the line is
    // dropped silently like any other unusable line, and the connection goes on.
    if (b.size() > LineBuffer::MAX_LINE) {
        b.clear();
        buffer.discarding = true;
    }
    return lines;
}

std::vector<std::string_view> split_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0, token_start = std::string_view::npos;
    while (i < line.size()) {
        const std::size_t at = i;
        if (base::is_unicode_space(base::next_code_point(line, i))) {
            if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start, at - token_start));
            token_start = std::string_view::npos;
        } else if (token_start == std::string_view::npos) {
            token_start = at;
        }
    }
    if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
    return tokens;
}

nlohmann::json axis_message(const std::string& axis, const Pending& value) {
    nlohmann::json m = nlohmann::json::object();
    m["axis"] = axis;
    m["dur_ms"] = value.interval ? nlohmann::json(*value.interval) : nlohmann::json(nullptr);
    m["pos_pct"] = static_cast<double>(value.pos_pct);
    m["type"] = "tcode-cmd";
    return m;
}

nlohmann::json stop_message() {
    nlohmann::json m = nlohmann::json::object();
    m["axis"] = "STOP";
    m["pos_pct"] = 0.0;
    m["type"] = "tcode-cmd";
    return m;
}

}  // namespace proxy_tcode
