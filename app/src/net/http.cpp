/*
 * Implements the header list, the request target accessors and the answer builders, plus the
 * checks of a WebSocket upgrade request. Header lookups scan the field vector in order with an
 * ASCII case-insensitive compare, so get gives the first match in arrival order and set drops
 * every field of that name before appending. The path, query and header accessors return views
 * into the request's strings, valid only while those strings are unchanged.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>

namespace net {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Casting to unsigned char keeps tolower defined for bytes above 127.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
    // Removing first moves the field to the end: setting the first of three fields places it last.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string_view Request::path() const {
    std::string_view t(target);
    // When there is no '?', find gives npos and substr takes the whole target; for "/a?b" the path
    // is "/a" and the query "b".
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t(target);
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// Apart from query(): a target ending in "?" has an empty query yet still has one.
bool Request::has_query() const { return target.find('?') != std::string::npos; }

std::optional<std::string_view> Request::host() const {
    // The absolute-form authority wins over any Host header.
    if (target_authority) return std::string_view(*target_authority);
    return headers.get("host");
}

std::optional<std::pair<std::string, std::string>> split_absolute_form(std::string_view target) {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const auto scheme = target.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string authority(rest.substr(0, authority_end));
    std::string path_and_query(authority_end == std::string_view::npos ? std::string_view{}
                                                                       : rest.substr(authority_end));
    if (path_and_query.empty() || path_and_query.front() != '/') path_and_query.insert(0, "/");
    return std::pair(std::move(authority), std::move(path_and_query));
}

Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

namespace {
Response with_body(unsigned status, const char* content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", content_type);
    r.body = std::move(body);
    return r;
}
}  // namespace

Response text(unsigned status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response html(unsigned status, std::string body) {
    return with_body(status, "text/html; charset=utf-8", std::move(body));
}

Response json_text(unsigned status, std::string body) { return with_body(status, "application/json", std::move(body)); }

namespace {
// True when the comma-separated header value holds token (case-insensitive).
bool header_has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    std::string_view v = *value;
    // Example: "keep-alive, Upgrade" splits into "keep-alive" and "Upgrade" after trimming blanks
    // and tabs, and the second matches "upgrade".
    while (!v.empty()) {
        auto comma = v.find(',');
        auto part = v.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (iequals(part, token)) return true;
        // Without a further comma, the last part has just been checked.
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return false;
}
}  // namespace

Response websocket_upgrade(const Request& req, UpgradeFn on_upgrade) {
    if (req.method != "GET") return text(405, "Request method must be `GET`");
    if (!header_has_token(req.headers.get("connection"), "upgrade"))
        return text(400, "Connection header did not include 'upgrade'");
    if (!header_has_token(req.headers.get("upgrade"), "websocket"))
        return text(400, "`Upgrade` header did not include 'websocket'");
    // Only a first value of exactly "13" passes; a missing header or a single "13, 8" value is
    // refused.
    if (req.headers.get("sec-websocket-version") != std::optional<std::string_view>("13"))
        return text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.headers.has("sec-websocket-key")) return text(400, "`Sec-WebSocket-Key` header missing");
    // Checked after the headers: HTTP/1.0, or a body that overflowed or failed, is refused with
    // 426 even when every header fits.
    if (req.version < 11 || req.body_overflow || !req.body_error.empty())
        return text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    // The answer carries only the status and on_upgrade, with no headers or body.
    Response r;
    r.status = 101;
    r.on_upgrade = std::move(on_upgrade);
    return r;
}

}  // namespace net
