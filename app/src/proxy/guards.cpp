#include "proxy/guards.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "config.hpp"
#include "logger.hpp"

namespace proxy {

namespace testing {
bool token_equals(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    return equal_every_byte(token.size(), [&](std::size_t i) { return std::pair(given[i], token[i]); });
}
}  // namespace testing

namespace {

constexpr std::string_view BEARER = "Bearer ";
constexpr std::string_view TOKEN_KEY = "token=";

// Header values that are visible ASCII or tabs; anything else is treated as absent.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool header_holds_token(const net::Request& req, std::string_view token) {
    auto value = req.headers.get("authorization");
    if (!value || !visible_ascii(*value) || value->size() < BEARER.size() || value->substr(0, BEARER.size()) != BEARER)
        return false;
    return testing::token_equals(trim_blanks(value->substr(BEARER.size())), token);
}

// Pieces of the query split at every "&", empty pieces included; the first that holds the
// token passes. A piece whose value does not decode is skipped.
bool query_holds_token(const net::Request& req, std::string_view token) {
    if (!req.has_query()) return false;
    std::string_view query = req.query();
    for (;;) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        if (piece.size() >= TOKEN_KEY.size() && piece.substr(0, TOKEN_KEY.size()) == TOKEN_KEY) {
            auto decoded = urlencoding_decode(piece.substr(TOKEN_KEY.size()));
            if (decoded && testing::token_equals(*decoded, token)) return true;
        }
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

// The origin in quoted form: between double quotes, with '"', '\' and tab escaped.
std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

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
            int hi = hex_digit(static_cast<unsigned char>(value[i + 1]));
            int lo = hex_digit(static_cast<unsigned char>(value[i + 2]));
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
    const std::string origin = header && visible_ascii(*header) ? std::string(*header) : std::string();
    if (!origin_allowed(origin)) {
        logger::write_line("[pair] refused: origin " + quote_text(logger::clip(origin)) + " not on the allowlist");
        co_return net::text(403, "origin not allowed");
    }
    nlohmann::json body = {{"token", config::token()}};
    co_return net::json_text(200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace proxy
