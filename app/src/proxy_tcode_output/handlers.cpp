#include "proxy_tcode_output/handlers.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.hpp"
#include "net/body.hpp"
#include "net/json_text.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"
#include "proxy_tcode_output/gate_queue.hpp"
#include "proxy_tcode_output/output.hpp"
#include "proxy_tcode_output/probe.hpp"
#include "proxy_tcode_output/records.hpp"

namespace proxy_tcode_output {

using nlohmann::json;

namespace {
net::Response json_answer(unsigned status, const json& j) { return net::json_text(status, net::compact_text(j)); }

// The text values of a JSON body record, in the order of its keys: an object with those
// keys (others ignored, none twice) or an array of the values in that order.
std::variant<std::vector<std::string>, net::Response> read_record(const net::Request& req,
                                                                  std::initializer_list<const char*> keys,
                                                                  const char* record) {
    std::vector<std::string> repeated;  // top-level object keys that occur more than once
    auto parsed = net::read_json(req, {.repeated_keys = &repeated});
    if (auto* refused = std::get_if<net::Response>(&parsed)) return std::move(*refused);
    const json& j = std::get<json>(parsed);
    std::vector<std::string> values;
    auto text_value = [&](const json& v, const std::string& what) -> std::optional<net::Response> {
        if (!v.is_string())
            return net::unprocessable(what + ": invalid type: " + std::string(v.type_name()) + ", expected a string");
        values.push_back(v.get<std::string>());
        return std::nullopt;
    };
    if (j.is_object()) {
        for (const char* key : keys) {
            if (std::find(repeated.begin(), repeated.end(), key) != repeated.end())
                return net::unprocessable(std::string("duplicate field `") + key + "`");
            auto it = j.find(key);
            if (it == j.end()) return net::unprocessable(std::string("missing field `") + key + "`");
            if (auto bad = text_value(*it, key)) return std::move(*bad);
        }
        return values;
    }
    if (j.is_array()) {
        if (j.size() != keys.size())
            return net::unprocessable("invalid length " + std::to_string(j.size()) + ", expected struct " + record +
                                      " with " + std::to_string(keys.size()) + " element(s)");
        for (std::size_t i = 0; i < j.size(); ++i)
            if (auto bad = text_value(j[i], "element " + std::to_string(i))) return std::move(*bad);
        return values;
    }
    return net::unprocessable("invalid type: " + std::string(j.type_name()) + ", expected struct " + record);
}

// The values of a query's keys (other keys ignored): each at most once; the required ones present.
struct QueryField {
    const char* key;
    bool required;
};
std::variant<std::vector<std::optional<std::string>>, net::Response> read_query(
    const net::Request& req, std::initializer_list<QueryField> fields) {
    std::vector<std::optional<std::string>> values(fields.size());
    for (auto& [k, v] : net::parse_query(req.query())) {
        std::size_t i = 0;
        for (const auto& f : fields) {
            if (k == f.key) {
                if (values[i]) return net::query_rejection(std::string("duplicate field `") + f.key + "`");
                values[i] = v;
            }
            ++i;
        }
    }
    std::size_t i = 0;
    for (const auto& f : fields) {
        if (f.required && !values[i]) return net::query_rejection(std::string("missing field `") + f.key + "`");
        ++i;
    }
    return values;
}

asio::awaitable<net::Response> write_command(std::string device_id, std::string command) {
    command = with_line_feed(std::move(command));
    // The request's whole time runs from here, its wait behind other writes to the board included.
    const auto deadline = std::chrono::steady_clock::now() + write_bound(command.size());
    WriteResult r;
    std::string panic;  // why the blocking part ended abnormally: for the log line, not the answer
    std::shared_ptr<OpenPort> rec;
    try {
        // Writes go to the port's own strand on the write threads, never to the blocking pool:
        // a slow board delays only the writes to it, and never a listing, connect or disconnect.
        rec = find_open_port(device_id);
        if (!rec) {
            r = {false, "no such deviceId", false};
        } else {
            auto job = [rec, &command, deadline] { return write_to_port(*rec, command, deadline); };
            r = co_await net::run_on(rec->writes, std::move(job));
        }
    } catch (...) {
        r = {false, "write task panicked", false};
        panic = ": " + net::failure_text(std::current_exception());
    }
    // Failure policy: a good write answers quietly; every failed one is logged and answered
    // 502; the third failure in a row drops the port (closed, nothing more written to it).
    if (r.ok) co_return json_answer(200, {{"ok", true}});
    logger::write_line("[tcode-out] write error on " + device_id + ": " + r.error + panic +
                       " (dropping port: " + (r.drop ? "true" : "false") + ")");
    if (r.drop && rec) {
        rec->closing = true;  // writes queued behind this one answer "no such deviceId" at once
        try {
            // On the port's strand: it waits only for a write that has already started.
            auto job = [rec] { drop_port_blocking(rec); };
            co_await net::run_on(rec->writes, std::move(job));
        } catch (...) {
        }
        clear_probe_cache();
    }
    co_return json_answer(502, {{"error", r.error}, {"ok", false}});
}
}  // namespace

asio::awaitable<net::Response> list_ports(net::Request& req) {
    auto q = read_query(req, {{"fresh", false}});
    if (auto* refused = std::get_if<net::Response>(&q)) co_return std::move(*refused);
    const auto& fresh = std::get<0>(q)[0];
    if (fresh && (*fresh == "1" || *fresh == "true")) clear_probe_cache();

    {
        auto& cache = PROBE_CACHE();
        std::lock_guard lock(cache.mutex);
        if (cache.value) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(cache_now() - cache.value->taken_at);
            if (age.count() <= 7) co_return json_answer(200, json(cache.value->devices));
        }
    }

    std::vector<TCodeDevice> devices;
    try {
        auto turn = co_await wait_gate_turn();
        devices = co_await net::run_blocking(enumerate_blocking);
    } catch (...) {
        devices.clear();  // a failed enumeration answers, and caches, an empty list
    }
    json answer = devices;
    {
        auto& cache = PROBE_CACHE();
        std::lock_guard lock(cache.mutex);
        cache.value = ProbeCache{std::move(devices), cache_now()};
    }
    co_return json_answer(200, answer);
}

asio::awaitable<net::Response> connect_port(net::Request& req) {
    auto body = read_record(req, {"port"}, "ConnectBody");
    if (auto* refused = std::get_if<net::Response>(&body)) co_return std::move(*refused);
    std::string path = std::get<0>(body)[0];

    ConnectResult r;
    std::string panic;  // why the blocking part ended abnormally: for the log line, not the answer
    try {
        auto lookup = [&path] { return connect_lookup(path); };
        auto found = co_await net::run_blocking(std::move(lookup));
        if (found) {
            r = std::move(*found);
        } else {
            auto turn = co_await wait_gate_turn();
            auto job = [&path] { return connect_gated(path); };
            r = co_await net::run_blocking(std::move(job));
        }
    } catch (...) {
        r = std::string("connect task panicked");
        panic = ": " + net::failure_text(std::current_exception());
    }
    if (auto* c = std::get_if<Connected>(&r)) {
        logger::write_line("[tcode-out] connected to " + c->port + " (" + c->info + ")");
        co_return json_answer(200, {{"deviceId", c->port}, {"info", c->info}, {"ok", true}});
    }
    const auto& error = std::get<std::string>(r);
    logger::write_line("[tcode-out] connect failed: " + error + panic);
    co_return json_answer(400, {{"error", error}, {"ok", false}});
}

asio::awaitable<net::Response> disconnect_port(net::Request& req) {
    auto body = read_record(req, {"deviceId"}, "DisconnectBody");
    if (auto* refused = std::get_if<net::Response>(&body)) co_return std::move(*refused);
    std::string device_id = std::get<0>(body)[0];
    try {
        auto turn = co_await wait_gate_turn();
        auto job = [&device_id] { disconnect_blocking(device_id); };
        co_await net::run_blocking(std::move(job));
    } catch (...) {
    }
    clear_probe_cache();  // whatever happened above: the next listing looks again
    co_return json_answer(200, {{"ok", true}});
}

asio::awaitable<net::Response> write_port(net::Request& req) {
    auto body = read_record(req, {"deviceId", "command"}, "WriteBody");
    if (auto* refused = std::get_if<net::Response>(&body)) co_return std::move(*refused);
    auto& v = std::get<0>(body);
    co_return co_await write_command(std::move(v[0]), std::move(v[1]));
}

asio::awaitable<net::Response> write_port_query(net::Request& req) {
    auto q = read_query(req, {{"deviceId", true}, {"cmd", true}});
    if (auto* refused = std::get_if<net::Response>(&q)) co_return std::move(*refused);
    auto& v = std::get<0>(q);
    co_return co_await write_command(std::move(*v[0]), std::move(*v[1]));
}

}  // namespace proxy_tcode_output
