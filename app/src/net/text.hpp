#pragma once
#include <string>
#include <string_view>

namespace net {

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (the usual lossy decoding).
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace net
