#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (the usual lossy decoding).
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// The code point at s[i], advancing i past it; an ill-formed byte gives U+FFFD and advances i by one.
char32_t next_code_point(std::string_view s, std::size_t& i);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// s without Unicode white space at either end (ill-formed bytes are not white space).
std::string_view trim_unicode_space(std::string_view s);

}  // namespace net
