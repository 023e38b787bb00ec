#include "proxy/debug_text.hpp"

#include "base/text.hpp"

namespace proxy {

namespace {
// Every control character, C0, DEL and C1 (U+0080 to U+009F) alike.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
}  // namespace

std::string debug_quoted(std::string_view text) { return base::quoted_escaped(text, is_control); }

}  // namespace proxy
