/*
 * Checks and decodes UTF-8 through one helper, sequence_at, which gives the length of a
 * well-formed sequence or the number of ill-formed bytes to skip. utf8_lossy and valid_utf8 step
 * through a text by those lengths, and next_code_point decodes one code point at a time; trimming
 * and quoting walk texts through next_code_point. On bad input utf8_lossy writes one U+FFFD per
 * maximal ill-formed prefix, while next_code_point yields one U+FFFD per byte.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace base {

namespace {
// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed; on 0,
// `bad` is how many bytes make up the maximal ill-formed prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // lo and hi bound only the first continuation byte, which rules out overlong forms (E0, F0),
    // surrogates (ED) and code points past U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0)
        need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED)
        need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
        need = 2;
    else if (c == 0xF0)
        need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4)
        need = 3, hi = 0x8F;
    else
        return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text is ill-formed, and bad covers the bytes that
        // did match: E2 82 at the end gives bad = 2.
        if (i + k >= s.size()) return 0;
        const std::uint8_t d = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        bad = k + 1;
    }
    return need + 1;
}
}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        std::size_t n = sequence_at(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // One U+FFFD stands for the whole ill-formed prefix: F0 9F 41 gives bad = 2, so the
            // output is U+FFFD and then 'A'.
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        std::size_t n = sequence_at(s, i, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    std::size_t bad;
    const std::size_t len = sequence_at(s, i, bad);
    if (len == 0) {  // an ill-formed byte reads as U+FFFD and is passed one byte at a time
        ++i;
        return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte keeps 7, 5, 4 or 3 payload bits by length, and each continuation byte adds 6:
    // E2 82 AC gives ((2 << 6 | 2) << 6) | 0x2C = 0x20AC.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!is_unicode_space(next_code_point(s, j))) break;
        start = j;
    }
    s.remove_prefix(start);
    std::size_t end = 0;  // just past the last code point that is not white space
    for (std::size_t i = 0; i < s.size();)
        if (!is_unicode_space(next_code_point(s, i))) end = i;
    return s.substr(0, end);
}

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

std::string quoted_escaped(std::string_view text, bool (*escape)(char32_t), std::size_t max_chars) {
    std::string out = "\"";
    std::size_t i = 0;
    // max_chars counts code points, not bytes; each ill-formed byte counts as one.
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (escape(c)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else if (c == 0xFFFD && i - start == 1) {
                    out += "\xEF\xBF\xBD";  // an ill-formed byte reads as U+FFFD
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace base
