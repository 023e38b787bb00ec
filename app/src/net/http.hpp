#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace asio = boost::asio;

// The HTTP pieces every server of the core is made of. Beast stays behind these types.
namespace net {

class WebSocket;
class LineBudget;

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    // The first value of the field, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    // The request target: path and optional "?query". An absolute-form target
    // ("http://127.0.0.1:6010/Vibrate?v=1") is given here as its path and query, its authority
    // in `target_authority`.
    std::string target;
    // The authority of an absolute-form target ("127.0.0.1:6010"), which stands in for the Host
    // header; none for the usual origin form.
    std::optional<std::string> target_authority;
    Headers headers;
    std::string body;
    // The body was longer than the listener's body limit; `body` is then empty and the
    // connection closes after the answer.
    bool body_overflow = false;
    // Why the body could not be read whole ("length limit exceeded" with body_overflow, or the
    // error that cut the connection off part-way); empty when it was. `body` is then empty.
    std::string body_error;
    unsigned version = 11;  // 10 or 11
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::endpoint local;  // the listener's end of the connection
    // The connection's budget of log lines when its listener keeps one (ServeOptions), else
    // none: the lines a request causes go through it (net::write_line).
    std::shared_ptr<LineBudget> lines;

    // The authority that names the server: that of an absolute-form target, else the Host
    // header's value (the first, when there are several); none without either.
    std::optional<std::string_view> host() const;

    std::string_view path() const;
    // The raw query after '?', without the '?' (empty when there is none).
    std::string_view query() const;
    bool has_query() const;
};

// Called with the upgraded WebSocket once the 101 answer has gone out.
using UpgradeFn = std::function<void(std::shared_ptr<WebSocket>)>;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Set by websocket_upgrade: the connection completes the handshake and hands the stream over.
    UpgradeFn on_upgrade;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Layer = std::function<Handler(Handler)>;

// Small answer builders.
Response empty(unsigned status);
Response text(unsigned status, std::string body);       // text/plain; charset=utf-8
Response html(unsigned status, std::string body);       // text/html; charset=utf-8
Response json_text(unsigned status, std::string body);  // application/json

// Checks that req is a WebSocket upgrade (GET, Connection: upgrade, Upgrade: websocket,
// Sec-WebSocket-Version 13, a Sec-WebSocket-Key). Gives the rejection answer (405, 400 or 426
// with a short text) or a 101 answer that hands the upgraded stream to on_upgrade.
Response websocket_upgrade(const Request& req, UpgradeFn on_upgrade);

// An absolute-form request target split into (authority, path and query): "http://a:1/p?q"
// gives ("a:1", "/p?q"), an empty path reads "/". Only the schemes http and https (any case);
// nothing for every other form.
std::optional<std::pair<std::string, std::string>> split_absolute_form(std::string_view target);

// ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view b);

}  // namespace net
