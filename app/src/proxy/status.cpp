#include "proxy/status.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/body.hpp"
#include "net/json_text.hpp"
#include "platform/local_address.hpp"
#include "proxy/ports.hpp"

namespace proxy {

// Request bodies of the two settings routes.
struct LanModeBody {
    bool enabled = false;
};
struct DebugLoggingBody {
    std::uint64_t minutes = 0;
};

namespace {

using nlohmann::json;

constexpr std::size_t DEBUG_LOG_LINES = 300;
constexpr std::size_t LOG_BODY_LIMIT = 2 * 1024 * 1024;

// Compact text of an answer; ill-formed UTF-8 in a stored text is replaced, never thrown.

// The one required field of a settings body: the JSON reader's 415/413/400 first, then 422
// unless the body is an object that holds `key` exactly once with a value that `fits`.
// Other keys are ignored whatever their value.
template <class Fits>
std::variant<json, net::Response> required_field(const net::Request& req, const std::string& key, const char* expected,
                                                 Fits fits) {
    std::vector<std::string> repeated;  // keys of the top-level object given more than once
    auto read = net::read_json(req, {.repeated_keys = &repeated});
    if (auto* answer = std::get_if<net::Response>(&read)) return std::move(*answer);
    const json& body = std::get<json>(read);
    if (!body.is_object()) return net::unprocessable("invalid type: expected an object");
    if (!body.contains(key)) return net::unprocessable("missing field `" + key + "`");
    if (std::find(repeated.begin(), repeated.end(), key) != repeated.end())
        return net::unprocessable("duplicate field `" + key + "`");
    const json& value = body.at(key);
    if (!fits(value)) return net::unprocessable("invalid value for `" + key + "`: expected " + expected);
    return value;
}

}  // namespace

asio::awaitable<net::Response> healthz(net::Request&) {
    const bool lan = config::lan_mode();
    const bool debug = config::debug_logging_active();
    // Written in this declared order, not sorted.
    nlohmann::ordered_json body;
    body["service"] = "sorvalinth-helper";
    body["version"] = APP_VERSION;
    body["lan_mode"] = lan;
    body["debug_logging"] = debug;
    co_return net::json_text(200, body.dump());
}

asio::awaitable<net::Response> localip(net::Request&) {
    // A failed lookup is no error here: the loopback address is answered instead. The port is the
    // emulator's fixed one, whatever port this run's emulator was given.
    auto ip = platform::primary_local_ipv4();
    json body = {{"ip", ip ? ip->to_string() : std::string("127.0.0.1")}, {"lovensePort", EMULATOR_PORT}};
    co_return net::json_text(200, net::compact_text(body));
}

asio::awaitable<net::Response> debug_log(net::Request&) {
    json body = {{"lines", logger::recent(DEBUG_LOG_LINES)}};
    co_return net::json_text(200, net::compact_text(body));
}

asio::awaitable<net::Response> set_lan_mode_handler(net::Request& req) {
    auto field = required_field(req, "enabled", "a boolean", [](const json& v) { return v.is_boolean(); });
    if (auto* answer = std::get_if<net::Response>(&field)) co_return std::move(*answer);
    const LanModeBody body{std::get<json>(field).get<bool>()};
    // Stored (and logged by the store) even when unchanged; the running emulator keeps its
    // address until the next launch.
    config::set_lan_mode(body.enabled);
    co_return net::json_text(200,
                             net::compact_text({{"lan_mode", body.enabled}, {"ok", true}, {"restart_required", true}}));
}

asio::awaitable<net::Response> set_debug_logging_handler(net::Request& req) {
    // Only non-negative integers within 64 bits; negative numbers, fractions and larger
    // numbers do not fit.
    auto field = required_field(req, "minutes", "an unsigned 64-bit integer",
                                [](const json& v) { return v.is_number_unsigned(); });
    if (auto* answer = std::get_if<net::Response>(&field)) co_return std::move(*answer);
    const DebugLoggingBody body{std::get<json>(field).get<std::uint64_t>()};
    const std::uint64_t until = config::set_debug_logging(body.minutes);
    co_return net::json_text(200, net::compact_text({{"active", until != 0}, {"ok", true}, {"until", until}}));
}

asio::awaitable<net::Response> log_post(net::Request& req) {
    // Bodies above 2 MiB (also those the connection cut off at its own limit), bodies the
    // connection lost part-way and bodies that are not UTF-8 are refused; nothing is logged for
    // them here (the request log has the body read error).
    if (req.body_overflow || req.body.size() > LOG_BODY_LIMIT)
        co_return net::text(413, "Failed to buffer the request body: length limit exceeded");
    if (!req.body_error.empty()) co_return net::text(400, "Failed to buffer the request body: " + req.body_error);
    if (!base::valid_utf8(req.body)) co_return net::text(400, "Request body didn't contain valid UTF-8");
    logger::write_line("[browser] " + req.body);
    co_return net::empty(204);
}

}  // namespace proxy
