/*
 * Answers the Lovense local API requests of a game. GET paths and POST commands are logged through
 * the request's own line budget, and their levels go from the 0..20 scale to 0..100. They reach
 * page::forward through forward_first, which may yield once so that the page's writer sends first.
 * PatternV2 commands go to the pattern player, and SyncTime answers with the wall clock. GetToys
 * and the root answer with one fixed toy list, and /lovense-poll hands out what page::take_pending
 * holds. Commands without a handler are logged and still answered with the fixed OK body.
 */
#include "proxy/lovense.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "base/json_read.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "governor/governor.hpp"
#include "log/logger.hpp"
#include "net/body.hpp"
#include "net/channel.hpp"
#include "net/line_budget.hpp"
#include "net/runtime.hpp"
#include "proxy/debug_text.hpp"
#include "proxy/pattern_v2.hpp"
#include "proxy/request_log.hpp"

namespace proxy {

using json = nlohmann::json;
using net::Request;
using net::Response;

namespace {

// A signed 64-bit decimal: an optional sign and one or more digits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // A sign alone fails here, as does a sign before a non-digit: "+" and "-" leave nothing to
    // check. Example: "+12" passes; " 12" and "1 2" do not.
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a leading '-' but no '+'.
    std::string_view number = s.front() == '+' ? s.substr(1) : s;
    std::int64_t v = 0;
    // Digits beyond the 64-bit range make from_chars report an error, so "99999999999999999999"
    // gives nothing, not a saturated value.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return v;
}

Response ok_answer() { return net::json_text(200, R"({"code":200,"type":"OK"})"); }

Response toy_list_answer() {
    // Built on first use and never freed; every later call returns this same text without dumping
    // the payload again.
    static const std::string& text = *new std::string(lovense_toys_payload().dump());  // the same every time
    return net::json_text(200, text);
}

Response time_answer() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (ms < 0) ms = 0;  // a wall clock before 1970
    json body = {{"code", 200}, {"data", {{"time", ms}}}, {"type", "OK"}};
    return net::json_text(200, body.dump());
}

// Empty for a body that is not an object (including the null of a refused text), for a missing key
// and for a non-string value, so callers can compare with names directly.
std::string text_field(const json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Forwards the level and, when the page's writer shares this thread's loop but could not send
// the command at once, lets it go first: then the page has the command before the game has its
// answer. A writer on another loop (past the spread point) sends it there while the answer
// leaves here; waiting for it would only delay the answer.
asio::awaitable<void> forward_first(std::int64_t level, net::LineBudget* lines) {
    if (!page::forward(level, {}, lines)) co_await net::yield();
}

// GET "/Vibrate", "/Rotate" and "/Pump": the level scaled and clamped, then forwarded.
asio::awaitable<Response> forward_path_level(const Request& req, const char* line_head, const char* line_tail) {
    // A missing or unreadable v reads as 0, so a malformed /Vibrate sends level 0 instead of
    // failing.
    const std::int64_t v = parse_v(query_map(req.query()));
    // The raw value is logged before scaling, so the line shows the game's 0..20 number.
    net::write_line(req.lines.get(), line_head + std::to_string(v) + line_tail);
    // Scaling can leave the range, so the result is clamped. Example: v=7 gives 35, v=25 gives 125
    // and then 100, and v=-3 gives -15 and then 0.
    co_await forward_first(std::clamp<std::int64_t>(lovense_scale(v), 0, 100), req.lines.get());
    co_return ok_answer();
}

}  // namespace

std::int64_t lovense_scale(std::int64_t level) {
    // Example: 7 / 20 * 100 = 35 and 3 gives 15; round_saturated keeps huge levels from
    // overflowing on the way back to an integer.
    return base::round_saturated(static_cast<double>(level) / 20.0 * 100.0);
}

QueryMap query_map(std::string_view query) {
    QueryMap m;
    // Each pair is assigned in turn, so a repeated key keeps its last value.
    for (auto& [k, v] : net::parse_query(query)) m[k] = v;
    return m;
}

std::int64_t parse_v(const QueryMap& query) {
    if (query.empty()) return 0;
    auto it = query.find("v");
    // Lowercase wins when both are present: "v=4&V=9" reads 4.
    if (it == query.end()) it = query.find("V");
    if (it == query.end()) return 0;
    // A value such as "abc" or "1.5" does not parse and reads as 0.
    return parse_i64(it->second).value_or(0);
}

std::pair<bool, std::int64_t> parse_game_mode_action(std::string_view action) {
    // max starts at 0, so negative values never lower the level: "Vibrate:-5" is a hit with level
    // 0.
    std::int64_t max = 0;
    bool hit = false;
    for (;;) {
        const auto comma = action.find(',');
        // Each piece is trimmed of Unicode spaces, so " Vibrate:10" counts; names must still match
        // exactly, case included.
        const std::string_view piece = base::trim_unicode_space(action.substr(0, comma));
        if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
            const std::string_view name = piece.substr(0, colon);
            const auto value = parse_i64(piece.substr(colon + 1));  // the value is not trimmed
            // Any other name, or a value that does not parse, is passed over without a hit.
            if (value && (name == "Vibrate" || name == "Rotate" || name == "Pump")) {
                hit = true;
                max = std::max(max, *value);
            }
        } else if (piece == "Stop") {
            hit = true;
            max = 0;  // resets what came before it, not what follows
        }
        if (comma == std::string_view::npos) break;
        action.remove_prefix(comma + 1);
    }
    // Uses the same scaling as lovense_scale. Example: "Vibrate:10,Stop,Pump:4" ends with max 4
    // and gives (true, 20); an empty action gives (false, 0).
    return {hit, base::round_saturated(static_cast<double>(max) / 20.0 * 100.0)};
}

json lovense_toys_payload() {
    const json toys = {
        {"srvln1", {{"battery", 100}, {"id", "srvln1"}, {"name", "max"}, {"nickName", "Sorvalinth"}, {"status", "1"}}}};
    return {
        {"code", 200}, {"data", {{"appType", "remote"}, {"platform", "mac"}, {"toys", toys.dump()}}}, {"type", "OK"}};
}

asio::awaitable<Response> lovense_get_root(Request& req) {
    net::write_line(req.lines.get(), "[lovense] GET /, returning toy list (server identity)");
    co_return toy_list_answer();
}

asio::awaitable<Response> lovense_get_toys(Request& req) {
    net::write_line(req.lines.get(), "[lovense] GET /GetToys, returning toy list");
    co_return toy_list_answer();
}

asio::awaitable<Response> lovense_path_vibrate(Request& req) {
    co_return co_await forward_path_level(req, "[lovense] GET /Vibrate v=", " (raw=0-20)");
}

asio::awaitable<Response> lovense_path_rotate(Request& req) {
    co_return co_await forward_path_level(req, "[lovense] GET /Rotate v=", "");
}

asio::awaitable<Response> lovense_path_pump(Request& req) {
    co_return co_await forward_path_level(req, "[lovense] GET /Pump v=", "");
}

asio::awaitable<Response> lovense_path_stop(Request& req) {
    net::write_line(req.lines.get(), "[lovense] GET /Stop");
    // A stop is sent as level 0 through the same forward_first path as any other level.
    co_await forward_first(0, req.lines.get());
    co_return ok_answer();
}

asio::awaitable<Response> lovense_path_preset(Request& req) {
    std::string text = "{";
    bool first = true;
    // The map iterates in key order, so the pairs are logged sorted by key, not in query order;
    // each key and value is escaped for the log.
    for (const auto& [k, v] : query_map(req.query())) {
        if (!first) text += ", ";
        first = false;
        text += debug_quoted(k) + ": " + debug_quoted(v);
    }
    text += "}";
    net::write_line(req.lines.get(), "[lovense] GET /Preset " + logger::clip(text));
    co_return ok_answer();
}

asio::awaitable<Response> lovense_path_function(Request& req) {
    const auto query = query_map(req.query());
    auto it = query.find("action");
    // A missing action reads as empty text, which parses to no hit, so nothing is forwarded.
    const std::string action = it == query.end() ? std::string() : it->second;
    net::write_line(req.lines.get(), "[lovense] GET /Function action=\"" + logger::clip(action) + "\"");
    // The level is not clamped here, so "Vibrate:25" hands 125 to forward, which clamps it to 100.
    if (auto [hit, level] = parse_game_mode_action(action); hit) co_await forward_first(level, req.lines.get());
    co_return ok_answer();
}

asio::awaitable<Response> lovense_post(Request& req) {
    // The body is read as text: too large or not UTF-8 is refused before any command runs.
    if (req.body_overflow || req.body.size() > net::JSON_BODY_LIMIT)
        co_return net::text(413, "Failed to buffer the request body: length limit exceeded");
    // Tested after the size, so a body that overflowed and also failed to read gets 413.
    if (!req.body_error.empty()) co_return net::text(400, "Failed to buffer the request body: " + req.body_error);
    if (!base::valid_utf8(req.body)) co_return net::text(400, "Request body didn't contain valid UTF-8");

    // Anything that is not JSON (too deep, or with bytes after the value) reads as null, i.e. as
    // having no command.
    auto read = base::read_json_text(req.body);
    json body = std::move(read.value);  // null when the text was refused
    // A missing or non-string command gives empty text. That matches no branch below and ends at
    // the no-handler OK.
    const std::string command = text_field(body, "command");
    const std::string action = text_field(body, "action");

    if (command == "Function") {
        net::write_line(req.lines.get(), "[lovense] command=Function action=\"" + logger::clip(action) + "\"");
        if (auto [hit, level] = parse_game_mode_action(action); hit) co_await forward_first(level, req.lines.get());
        co_return ok_answer();
    }
    if (command == "GetToys") {
        net::write_line(req.lines.get(), "[lovense] command=GetToys, returning toy list");
        co_return toy_list_answer();
    }
    if (command == "PatternV2") {
        const std::string type = text_field(body, "type");
        if (type == "Setup") {
            // Setup also gets the raw text, so that a keyframe naming a key twice, which the
            // parsed value hides, can still be found.
            pattern_v2_setup(body, req.body);
        } else if (type == "Play" || type == "Resume") {
            // Resume is treated like Play: its startTime and offsetTime anchor the pattern afresh.
            pattern_v2_play(type, body);
        } else if (type == "Stop" || type == "Pause") {
            // Pause is treated like Stop: the anchor is dropped and level 0 is forwarded.
            pattern_v2_stop(type);
        } else if (type == "SyncTime") {
            // SyncTime is the only PatternV2 type whose answer is not the OK body.
            co_return time_answer();
        } else {
            net::write_line(req.lines.get(), "[lovense] PatternV2 unknown type=\"" + logger::clip(type) + "\"");
        }
        co_return ok_answer();
    }
    // Any other command, the empty one included, is logged and answered with OK.
    net::write_line(req.lines.get(), "[lovense] command=\"" + logger::clip(command) + "\" (no handler, returning OK)");
    co_return ok_answer();
}

asio::awaitable<Response> lovense_fallback(Request& req) {
    // Method and target are clipped; the body goes into the line through body_snippet, with 256 as
    // its bound.
    net::write_line(req.lines.get(), "[lovense] UNMATCHED " + logger::clip(req.method) + " " +
                                         logger::clip(req.target) + " body=" + body_snippet(req.body, 256));
    co_return net::text(404, "not handled by Sorvalinth Helper Lovense emulator");
}

asio::awaitable<Response> lovense_poll(Request&) {
    // Hands out, under "commands", whatever take_pending returns: the levels that went to
    // "/lovense-poll" because no session was delivering.
    co_return net::json_text(200, json{{"commands", page::take_pending()}}.dump());
}

}  // namespace proxy
