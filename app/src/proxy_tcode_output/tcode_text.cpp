#include "proxy_tcode_output/tcode_text.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace proxy_tcode_output {

namespace {
std::string ascii_lower(std::string_view s) {
    // The keywords are ASCII, and no non-ASCII letter lower-cases onto one of their letters
    // in a way that could complete a keyword, so ASCII folding finds exactly what a full
    // Unicode lower-casing would.
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Characters written as \u{..} in the quoted form: controls, format characters, separators
// other than the blank, private use, non-characters and combining marks (which would
// otherwise attach to the quote or escape before them).
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
        (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
        return false;
    if ((c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E) return false;
    if (c >= 0x0300 && c <= 0x036F) return false;  // combining diacritical marks
    if ((c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F)) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;            // private use
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;  // non-characters
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return true;
}
}  // namespace

std::vector<std::string> parse_axes(std::string_view text) {
    auto t = ascii_lower(text);
    if (contains(t, "sr6") || contains(t, "sr-6")) return {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
    if (contains(t, "osr2") || contains(t, "osr-2")) return {"L0", "R0", "V0"};
    if (contains(t, "ssr1")) return {"L0", "V0"};
    if (contains(t, "tvibe")) return {"V0"};
    return {"L0", "V0"};
}

bool is_tcode_reply(std::string_view reply) {
    auto t = ascii_lower(base::utf8_lossy(reply));
    for (std::string_view k : {"t-code", "tcode", "osr", "sr6", "ssr", "tvibe"})
        if (contains(t, k)) return true;
    return false;
}

std::string info_line(std::string_view reply, std::size_t min_len) {
    std::string text = base::utf8_lossy(reply);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = base::trim_unicode_space(line);
        if (line.size() < min_len) continue;
        // The D's go after the trim: a blank that followed them stays in front.
        while (!line.empty() && line.front() == 'D') line.remove_prefix(1);
        return std::string(line);
    }
    return {};
}

std::string trimmed_reply(std::string_view reply) {
    std::string text = base::utf8_lossy(reply);
    return std::string(base::trim_unicode_space(text));
}

std::string quoted_prefix(std::string_view text, std::size_t max_chars) {
    auto escaped = [](char32_t c) { return !is_printable(c); };
    return base::quoted_escaped(text, escaped, max_chars);
}

}  // namespace proxy_tcode_output
