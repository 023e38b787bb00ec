/*
 * Turns a buffered request body into JSON and a query string into decoded name/value pairs, and
 * builds the plain-text error responses for each failure. read_json checks in a fixed order:
 * content type (415), then size (413), then a buffering error (400), then parsing (400). So a
 * request with a wrong type and an oversized body gets 415.
 */
#include "net/body.hpp"

#include <cctype>

#include "base/text.hpp"

namespace net {

namespace {
bool is_json_content_type(std::optional<std::string_view> ct) {
    if (!ct) return false;
    std::string_view v = *ct;
    v = v.substr(0, v.find(';'));
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    // Parameters after ';' and surrounding spaces are dropped first, so "application/json;
    // charset=utf-8" matches here.
    if (iequals(v, "application/json")) return true;
    // application/<anything>+json
    auto slash = v.find('/');
    if (slash == std::string_view::npos || !iequals(v.substr(0, slash), "application")) return false;
    // The length check keeps the "+json" suffix after the slash. "application/+json" (slash at 11,
    // size 17) still passes.
    return v.size() >= slash + 6 && iequals(v.substr(v.size() - 5), "+json");
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && base::hex_digit(s[i + 1]) >= 0 && base::hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(base::hex_digit(s[i + 1]) * 16 + base::hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return base::utf8_lossy(out);
}
}  // namespace

std::variant<nlohmann::json, Response> read_json(const Request& req, const base::JsonReadOptions& options) {
    if (!is_json_content_type(req.headers.get("content-type")))
        return text(415, "Expected request with `Content-Type: application/json`");
    if (req.body_overflow || req.body.size() > JSON_BODY_LIMIT)
        return text(413, "Failed to buffer the request body: length limit exceeded");
    if (!req.body_error.empty()) return text(400, "Failed to buffer the request body: " + req.body_error);
    auto read = base::read_json_text(req.body, options);
    if (!read.ok()) return text(400, "Failed to parse the request body as JSON: " + read.error);
    return std::move(read.value);
}

Response unprocessable(std::string_view detail) {
    return text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    base::for_each_query_piece(query, [&out](std::string_view piece) {
        // Empty pieces are skipped. Only the first '=' splits a piece, so "a=b=c" yields name "a"
        // and value "b=c". A piece without '=' yields an empty value.
        if (piece.empty()) return;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(piece), std::string());
        else
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    });
    return out;
}

Response query_rejection(std::string_view detail) {
    return text(400, "Failed to deserialize query string: " + std::string(detail));
}

}  // namespace net
