#include "proxy/guards.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/endpoint.hpp"
#include "net/json_text.hpp"
#include "proxy/debug_text.hpp"

namespace proxy {

bool token_equals(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    return equal_every_byte(token.size(), [&](std::size_t i) { return std::pair(given[i], token[i]); });
}

namespace {

constexpr std::string_view BEARER = "Bearer ";
constexpr std::string_view TOKEN_KEY = "token=";

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool header_holds_token(const net::Request& req, std::string_view token) {
    auto value = req.headers.get("authorization");
    if (!value || !base::visible_ascii_or_tab(*value) || value->size() < BEARER.size() ||
        value->substr(0, BEARER.size()) != BEARER)
        return false;
    return token_equals(trim_blanks(value->substr(BEARER.size())), token);
}

// Pieces of the query split at every "&", empty pieces included; the first that holds the
// token passes. A piece whose value does not decode is skipped.
bool query_holds_token(const net::Request& req, std::string_view token) {
    if (!req.has_query()) return false;
    bool holds = false;
    base::for_each_query_piece(req.query(), [&](std::string_view piece) {
        if (holds || piece.substr(0, TOKEN_KEY.size()) != TOKEN_KEY) return;
        auto decoded = urlencoding_decode(piece.substr(TOKEN_KEY.size()));
        holds = decoded && token_equals(*decoded, token);
    });
    return holds;
}

// Appends the character U+0000..U+00FF as UTF-8.
void append_latin1(std::string& out, unsigned char v) {
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
    } else {
        out.push_back(static_cast<char>(0xC0 | (v >> 6)));
        out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
}

// A peer-given text for the log: at most 64 bytes, visible ASCII kept, '"' and '\' escaped,
// every other byte as \xNN; "…" marks a cut.
std::string bounded_quoted(std::string_view s) {
    constexpr std::size_t kShown = 64;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    if (s.size() > kShown) out += "\u2026";
    out.push_back('"');
    return out;
}

std::size_t header_count(const net::Request& req, std::string_view name) {
    std::size_t n = 0;
    for (const auto& field : req.headers.all())
        if (net::iequals(field.first, name)) ++n;
    return n;
}

}  // namespace

bool own_host(std::string_view host, std::uint16_t port) {
    // The port is required: browsers send it for every port but 80, and so does every other
    // client that reaches the bridge by a URL; a bare name never comes from a URL of this port.
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    return net::iequals(name, "127.0.0.1") || net::iequals(name, "localhost") || name == "[::1]";
}

net::Handler require_own_host(net::Handler next) {
    return [next = std::move(next)](net::Request& req) -> asio::awaitable<net::Response> {
        // Failure policy: a request without a host (HTTP/1.0 included), with two Host fields or
        // naming another host is answered 421 and logged once; the connection stays usable. An
        // absolute-form target's authority is the host, whatever the Host field says.
        const auto host = req.host();
        const bool single = req.target_authority || header_count(req, "host") == 1;
        if (host && single && own_host(*host, req.local.port())) co_return co_await next(req);
        logger::write_line("[host] refused: host " + (host ? bounded_quoted(*host) : std::string("(none)")) + " from " +
                           net::format_endpoint(req.peer) + " is not the bridge's own address");
        co_return net::text(421, "Sorvalinth Helper: misdirected request");
    };
}

bool origin_allowed(std::string_view origin) {
    // Entries 1 to 3 are build settings (app_info.hpp): the product's web origin and the two
    // origins of the desktop shell's status page.
    static const std::array<std::string_view, 8> allowed = {
        APP_WEB_ORIGIN,          APP_SHELL_ORIGIN,        APP_SHELL_HTTP_ORIGIN,   "capacitor://localhost",
        "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:4173", "http://127.0.0.1:4173",
    };
    for (auto entry : allowed)
        if (origin == entry) return true;
    return false;
}

std::optional<std::string> urlencoding_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b == '%' && i + 2 < value.size()) {
            const int hi = base::hex_digit(value[i + 1]);
            const int lo = base::hex_digit(value[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            append_latin1(out, static_cast<unsigned char>(hi * 16 + lo));
            i += 2;
        } else {
            // A "%" among the last two bytes stays as it is; every other byte is one character.
            append_latin1(out, b);
        }
    }
    return out;
}

net::Handler require_token(net::Handler next) {
    return [next = std::move(next)](net::Request& req) -> asio::awaitable<net::Response> {
        const auto path = req.path();
        if (path == "/pair" || path == "/healthz") co_return co_await next(req);
        // Read afresh for every request; an empty token lets nothing pass. No line of its
        // own: the request log has written the request and writes the 401.
        const std::string token = config::token();
        if (!token.empty() && (header_holds_token(req, token) || query_holds_token(req, token)))
            co_return co_await next(req);
        co_return net::text(401, "Sorvalinth Helper: pairing token required");
    };
}

net::Handler add_pna_header(net::Handler next) {
    return [next = std::move(next)](net::Request& req) -> asio::awaitable<net::Response> {
        net::Response res = co_await next(req);
        res.headers.set("access-control-allow-private-network", "true");
        co_return res;
    };
}

asio::awaitable<net::Response> pair(net::Request& req) {
    auto header = req.headers.get("origin");
    const std::string origin = header && base::visible_ascii_or_tab(*header) ? std::string(*header) : std::string();
    if (!origin_allowed(origin)) {
        logger::write_line("[pair] refused: origin " + debug_quoted(logger::clip(origin)) + " not on the allowlist");
        co_return net::text(403, "origin not allowed");
    }
    nlohmann::json body = {{"token", config::token()}};
    co_return net::json_text(200, net::compact_text(body));
}

}  // namespace proxy
