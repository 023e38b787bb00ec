#include "proxy/request_log.hpp"

#include "net/text.hpp"

namespace proxy {

net::Handler log_request_middleware(net::Handler next) { return next; }

std::string body_snippet(std::string_view body, std::size_t max_bytes) {
    if (body.empty()) return {};
    const bool cut = body.size() > max_bytes;
    // A character cut at the limit is an invalid sequence, so it becomes U+FFFD too.
    std::string text = net::utf8_lossy(body.substr(0, max_bytes));
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    if (cut) out += "\u2026[+" + std::to_string(body.size() - max_bytes) + "B]";
    out += '"';
    return out;
}

}  // namespace proxy
