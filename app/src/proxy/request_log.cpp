#include "proxy/request_log.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/endpoint.hpp"
#include "net/line_budget.hpp"

namespace proxy {

namespace {

// The pages poll these often; they get no lines.
constexpr std::array<std::string_view, 4> QUIET_PATHS = {"/healthz", "/localip", "/debug-log", "/lovense-poll"};
constexpr std::size_t USER_AGENT_LIMIT = 80;
constexpr std::size_t BODY_SNIPPET_LIMIT = 512;
constexpr std::string_view TOKEN_KEY = "token=";

bool quiet(std::string_view path) {
    for (auto p : QUIET_PATHS)
        if (path == p) return true;
    return false;
}

// The user agent when it is present, not empty and visible ASCII or tabs; cut at 80 characters.
std::optional<std::string> user_agent(const net::Request& req) {
    auto ua = req.headers.get("user-agent");
    if (!ua || ua->empty()) return std::nullopt;
    if (!base::visible_ascii_or_tab(*ua)) return std::nullopt;
    if (ua->size() <= USER_AGENT_LIMIT) return std::string(*ua);
    return std::string(ua->substr(0, USER_AGENT_LIMIT)) + "\xE2\x80\xA6";
}

}  // namespace

std::string redact_uri(std::string_view target) {
    const auto q = target.find('?');
    std::string out(target.substr(0, q));
    if (out.empty()) out = "/";
    if (q == std::string_view::npos) return out;
    out.push_back('?');
    bool first = true;
    base::for_each_query_piece(target.substr(q + 1), [&](std::string_view piece) {
        if (!std::exchange(first, false)) out.push_back('&');
        if (piece.substr(0, TOKEN_KEY.size()) == TOKEN_KEY)
            out += "token=REDACTED";
        else
            out += piece;
    });
    return out;
}

std::string body_snippet(std::string_view body, std::size_t max) {
    if (body.empty()) return {};
    // The marker is valid UTF-8, so a character cut at the limit still reads as one U+FFFD.
    const std::string text = base::utf8_lossy(logger::clip(body, max));
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    out.push_back('"');
    return out;
}

net::Handler log_request_middleware(net::Handler next) {
    return [next = std::move(next)](net::Request& req) -> asio::awaitable<net::Response> {
        if (quiet(req.path())) co_return co_await next(req);

        // The target comes from anyone who can reach the port, token or not: it is cut to the
        // bound of every peer text (after the token is masked, so no part of one shows).
        const std::string uri = logger::clip(redact_uri(req.target));
        const std::string peer = net::format_endpoint(req.peer);
        // The connection has read the body up to the listener's 4 MiB limit; a longer body, or
        // one the connection lost part-way, arrives empty with the reason. Failure policy: log
        // it and go on with the empty body (the reason stays, so body readers refuse it rather
        // than taking it as empty input).
        if (req.body_overflow && req.body_error.empty()) req.body_error = "length limit exceeded";
        if (!req.body_error.empty()) {
            req.body.clear();
            net::write_line(req.lines.get(), "[req] body read error from " + peer + ": " + req.body_error);
        }
        const std::string method = logger::clip(req.method);
        std::string line = "[req] " + method + " " + uri + " from " + peer;
        if (auto ua = user_agent(req)) line += " ua=\"" + *ua + "\"";
        if (!req.body.empty() && config::debug_logging_active())
            line += " body=" + body_snippet(req.body, BODY_SNIPPET_LIMIT);
        net::write_line(req.lines.get(), line);

        net::Response res = co_await next(req);
        net::write_line(req.lines.get(), "[req] " + method + " " + uri + " -> " + std::to_string(res.status));
        co_return res;
    };
}

}  // namespace proxy
