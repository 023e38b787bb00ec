#include "proxy/debug_text.hpp"

#include <cstdio>

#include "net/text.hpp"

namespace proxy {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = net::next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Every control character, C0, DEL and C1 (U+0080 to U+009F) alike.
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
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

}  // namespace proxy
