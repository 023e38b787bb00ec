#pragma once
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace base {

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (the usual lossy decoding).
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// The code point at s[i], advancing i past it; an ill-formed byte gives U+FFFD and advances i by one.
char32_t next_code_point(std::string_view s, std::size_t& i);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// s without Unicode white space at either end (ill-formed bytes are not white space).
std::string_view trim_unicode_space(std::string_view s);

// True when every byte is visible ASCII (0x20 to 0x7E) or a tab, the bytes of a header value
// that is read at all.
bool visible_ascii_or_tab(std::string_view s);

// The text between double quotes for a log line or an error text: its first max_chars code
// points, with '"', '\', \n, \r, \t and NUL escaped by a backslash, every code point that
// `escape` picks written as \u{hex} (\u{1b}), and each ill-formed byte as U+FFFD.
std::string quoted_escaped(std::string_view text, bool (*escape)(char32_t),
                           std::size_t max_chars = std::numeric_limits<std::size_t>::max());

// The value of a hexadecimal digit, -1 for any other byte.
int hex_digit(char c);

// Calls f(piece) for each piece of a URL query split at every "&", in order, empty pieces
// included ("a&&b" gives "a", "", "b"; "" gives one empty piece).
template <class F>
void for_each_query_piece(std::string_view query, F&& f) {
    for (;;) {
        const auto amp = query.find('&');
        f(query.substr(0, amp));
        if (amp == std::string_view::npos) return;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace base
