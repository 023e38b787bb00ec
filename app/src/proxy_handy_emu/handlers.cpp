#include "proxy_handy_emu/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "governor/governor.hpp"
#include "log/logger.hpp"
#include "net/cors.hpp"
#include "net/json_text.hpp"
#include "net/router.hpp"
#include "page/sink.hpp"
#include "proxy_handy_emu/state.hpp"

namespace proxy_handy_emu {

using json = nlohmann::json;
using net::Request;
using net::Response;

namespace {

// A body that is not JSON (too deep or with anything after the value included) counts as an
// empty object; the key lookups below then give defaults. The value read is moved out, never
// copied.
json parse_body(const std::string& body) {
    auto read = base::read_json_text(body);
    if (!read.ok()) return json::object();
    return std::move(read.value);
}

// The key as a 64-bit float when it is a JSON number (integer or float), else the default.
double number_or(const json& body, const char* key, double fallback) {
    if (!body.is_object()) return fallback;
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

// Drops the fraction (toward zero); values beyond the range give the nearest limit.
std::int64_t saturating_int(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::uint8_t percent(double d) { return static_cast<std::uint8_t>(std::clamp(d, 0.0, 100.0)); }

// Runs f on the state under its lock (one short hold) and gives f's result.
template <class F>
auto with_state(F f) {
    auto& rec = STATE();
    std::lock_guard lock(rec.mutex);
    return f(rec.state);
}

const json& result_ok() {
    static const json& v = *new json{{"result", 0}};
    return v;
}

// A handler that reads the request body as text. A body over the listener's limit gets 413 and
// one that is not UTF-8 gets 400 before the handler runs; its content is never refused otherwise.
net::Handler with_text_body(asio::awaitable<Response> (*fn)(std::string)) {
    return [fn](Request& req) -> asio::awaitable<Response> {
        if (req.body_overflow) co_return net::text(413, "Failed to buffer the request body: length limit exceeded");
        if (!req.body_error.empty()) co_return net::text(400, "Failed to buffer the request body: " + req.body_error);
        if (!base::valid_utf8(req.body)) co_return net::text(400, "Request body didn't contain valid UTF-8");
        co_return co_await fn(std::move(req.body));
    };
}

net::Handler without_body(asio::awaitable<Response> (*fn)()) {
    return [fn](Request&) -> asio::awaitable<Response> { co_return co_await fn(); };
}

// The same for a handler that writes lines, through the connection's budget.
net::Handler with_text_body(asio::awaitable<Response> (*fn)(std::string, net::LineBudget*)) {
    return [fn](Request& req) -> asio::awaitable<Response> {
        if (req.body_overflow) co_return net::text(413, "Failed to buffer the request body: length limit exceeded");
        if (!req.body_error.empty()) co_return net::text(400, "Failed to buffer the request body: " + req.body_error);
        if (!base::valid_utf8(req.body)) co_return net::text(400, "Request body didn't contain valid UTF-8");
        co_return co_await fn(std::move(req.body), req.lines.get());
    };
}

net::Handler without_body(asio::awaitable<Response> (*fn)(net::LineBudget*)) {
    return [fn](Request& req) -> asio::awaitable<Response> { co_return co_await fn(req.lines.get()); };
}

}  // namespace

Response ok_json(const json& value) {
    Response res = net::json_text(200, net::compact_text(value));
    res.headers.set("cache-control", "no-store");
    return res;
}

json velocity_message(std::uint8_t velocity, std::uint8_t slide_min, std::uint8_t slide_max) {
    return json{{"kind", "velocity"},
                {"slide_max", slide_max},
                {"slide_min", slide_min},
                {"type", "handy-cmd"},
                {"value", velocity}};
}

json stop_message() { return json{{"kind", "stop"}, {"type", "handy-cmd"}, {"value", 0}}; }

asio::awaitable<void> stop_motion() {
    // Test and clear under one hold, so two stops at the same moment send one message.
    const bool was_moving = [] {
        auto& rec = STATE();
        std::lock_guard lock(rec.mutex);
        const bool moving = rec.state.hamp_running || rec.state.velocity != 0;
        rec.state.hamp_running = false;
        rec.state.velocity = 0;
        return moving;
    }();
    if (was_moving) page::forward_to_browser(stop_message());
    co_return;
}

asio::awaitable<Response> handle_connected() { co_return ok_json({{"connected", true}}); }

asio::awaitable<Response> handle_info() {
    co_return ok_json({{"ble", false},
                       {"branch", "Sorvalinth"},
                       {"fwFeatures", {"HAMP", "HSTP", "SLIDE_MIN_MAX"}},
                       {"fwStatus", 0},
                       {"fwVersion", "4.0.0"},
                       {"hwVersion", 3},
                       {"model", "Handy"}});
}

asio::awaitable<Response> handle_get_mode() {
    co_return with_state([](HandyState& s) { return ok_json({{"mode", s.mode}, {"result", 0}}); });
}

asio::awaitable<Response> handle_put_mode(std::string body, net::LineBudget* lines) {
    json b = parse_body(body);
    std::string mode = "HAMP";
    if (b.is_object())
        if (auto it = b.find("mode"); it != b.end() && it->is_string()) mode = it->get<std::string>();
    net::write_line(lines, "[handy-emu] mode -> " + logger::clip(mode));
    with_state([&](HandyState& s) { s.mode = std::move(mode); });
    co_return ok_json(result_ok());
}

asio::awaitable<Response> handle_hamp_start(net::LineBudget* lines) {
    with_state([](HandyState& s) { s.hamp_running = true; });
    net::write_line(lines, "[handy-emu] HAMP start");
    co_return ok_json(result_ok());
}

asio::awaitable<Response> handle_hamp_stop(net::LineBudget* lines) {
    co_await stop_motion();
    net::write_line(lines, "[handy-emu] HAMP stop");
    co_return ok_json(result_ok());
}

asio::awaitable<Response> handle_get_velocity() {
    co_return with_state([](HandyState& s) { return ok_json({{"result", 0}, {"velocity", s.velocity}}); });
}

asio::awaitable<Response> handle_put_velocity(std::string body) {
    const double requested = number_or(parse_body(body), "velocity", 0.0);
    const auto velocity = static_cast<std::uint8_t>(governor::note(saturating_int(requested)));
    // The limits sent are the ones stored when this command ran.
    json message = with_state([velocity](HandyState& s) {
        s.velocity = velocity;
        s.hamp_running = true;  // a velocity of 0 leaves the flag set, like any other
        return velocity_message(velocity, s.slide_min, s.slide_max);
    });
    page::forward_to_browser(std::move(message));
    co_return ok_json(result_ok());
}

asio::awaitable<Response> handle_get_slide_min() {
    co_return with_state([](HandyState& s) { return ok_json({{"min", s.slide_min}, {"result", 0}}); });
}

asio::awaitable<Response> handle_put_slide_min(std::string body) {
    const std::uint8_t v = percent(number_or(parse_body(body), "min", 0.0));
    with_state([v](HandyState& s) { s.slide_min = v; });
    co_return ok_json(result_ok());
}

asio::awaitable<Response> handle_get_slide_max() {
    co_return with_state([](HandyState& s) { return ok_json({{"max", s.slide_max}, {"result", 0}}); });
}

asio::awaitable<Response> handle_put_slide_max(std::string body) {
    const std::uint8_t v = percent(number_or(parse_body(body), "max", 100.0));
    with_state([v](HandyState& s) { s.slide_max = v; });
    co_return ok_json(result_ok());
}

asio::awaitable<Response> handle_hstp_sync(std::string) {
    // The body's "rtd" changes nothing. Before 1970 the clock reads as 0.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const std::uint64_t time = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    co_return ok_json({{"offset", 0}, {"result", 0}, {"time", time}});
}

asio::awaitable<Response> handle_fallback() {
    co_return net::json_text(
        404,
        net::compact_text({{"info", {{"code", 404}, {"message", "endpoint not implemented in Sorvalinth emulator"}}},
                           {"result", 1}}));
}

net::Handler router() {
    net::Router r;
    r.route("/api/v2/connected", "GET", without_body(handle_connected))
        .route("/api/v2/info", "GET", without_body(handle_info))
        .route("/api/v2/mode", "GET", without_body(handle_get_mode))
        .route("/api/v2/mode", "PUT", with_text_body(handle_put_mode))
        .route("/api/v2/hamp/start", "PUT", without_body(handle_hamp_start))
        .route("/api/v2/hamp/stop", "PUT", without_body(handle_hamp_stop))
        .route("/api/v2/hamp/velocity", "GET", without_body(handle_get_velocity))
        .route("/api/v2/hamp/velocity", "PUT", with_text_body(handle_put_velocity))
        .route("/api/v2/slide/min", "GET", without_body(handle_get_slide_min))
        .route("/api/v2/slide/min", "PUT", with_text_body(handle_put_slide_min))
        .route("/api/v2/slide/max", "GET", without_body(handle_get_slide_max))
        .route("/api/v2/slide/max", "PUT", with_text_body(handle_put_slide_max))
        .route("/api/v2/hstp/sync", "PUT", with_text_body(handle_hstp_sync))
        .fallback(without_body(handle_fallback));
    // Only CORS wraps the routes: no token check, no request log.
    net::CorsConfig cors;  // any origin, sent as "*"
    cors.allow_methods = "GET,PUT,POST,OPTIONS";
    cors.allow_headers = "*";
    r.layer(net::cors(std::move(cors)));
    return r.build();
}

}  // namespace proxy_handy_emu
