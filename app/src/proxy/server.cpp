#include "proxy/server.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_info.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/cors.hpp"
#include "net/endpoint.hpp"
#include "net/router.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"
#include "platform/local_address.hpp"
#include "proxy/guards.hpp"
#include "proxy/lovense.hpp"
#include "proxy/pattern_v2.hpp"
#include "proxy/quest.hpp"
#include "proxy/request_log.hpp"
#include "proxy/status.hpp"
#include "proxy/watchdog.hpp"
#include "proxy_buttplug/link.hpp"
#include "proxy_handy_emu/server.hpp"
#include "proxy_tcode/server.hpp"
#include "proxy_tcode_output/handlers.hpp"
#include "proxy_tcode_output/records.hpp"

namespace proxy {

using net::Request;
using net::Response;

Ports& ports() {
    static Ports p;
    return p;
}

asio::awaitable<Response> game_link_ws(Request& req) {
    // The upgrade check comes first: a request that is no upgrade gets the rejection and no line.
    Response res = net::websocket_upgrade(req, [](std::shared_ptr<net::WebSocket> ws) {
        auto ex = ws->get_executor();
        net::spawn(ex, proxy_buttplug::handle_game_link_browser_ws(std::move(ws)),
                   net::log_failure("[buttplug] browser /game-link task failed: "));
    });
    if (res.status == 101) logger::write_line("[game-link] browser ws upgrade from " + net::format_endpoint(req.peer));
    co_return res;
}

namespace {

// The tasks that the server task stands for: itself and the ticker and watchdog of its run. The
// product lets them run for the life of the process; tests end them between cases.
struct ServerTasks {
    std::mutex mutex;
    std::vector<net::Task> tasks;
};

ServerTasks& server_tasks() {
    static ServerTasks& t = *new ServerTasks();  // lives until the process ends, never destroyed
    return t;
}

// What the latest run bound, for tests (testing::bound).
struct BoundPorts {
    std::atomic<std::uint16_t> bridge{0};
    std::atomic<std::uint16_t> emulator{0};
    std::atomic<bool> serving{false};
};

BoundPorts& bound_ports() {
    static BoundPorts& b = *new BoundPorts();  // lives until the process ends, never destroyed
    return b;
}

void forget_bound_ports() {
    BoundPorts& b = bound_ports();
    b.serving = false;
    b.bridge = 0;
    b.emulator = 0;
}

void keep(net::Task task) {
    auto& kept = server_tasks();
    std::lock_guard lock(kept.mutex);
    kept.tasks.push_back(std::move(task));
}

net::CorsConfig bridge_cors() {
    net::CorsConfig c;
    c.origin_rule = [](std::string_view origin) {
        return base::visible_ascii_or_tab(origin) && origin_allowed(origin);
    };
    c.allow_methods = "GET,POST,OPTIONS";
    c.allow_headers = "authorization,content-type";
    c.max_age_seconds = 600;
    return c;
}

net::CorsConfig emulator_cors() {
    net::CorsConfig c;  // any origin, any request header, no max age
    c.allow_methods = "GET,POST,OPTIONS";
    c.allow_headers = "*";
    return c;
}

// The game servers the page switches over the browser link; the link knows them only by this table.
void register_game_servers() {
    proxy_buttplug::set_game_servers({
        proxy_buttplug::buttplug_game_server(),
        {"handy-emu-enable", "handy-emu-disable", "handy-emu-status", 8090, proxy_handy_emu::enable,
         proxy_handy_emu::disable},
        {"tcode-enable", "tcode-disable", "tcode-status", 12500, proxy_tcode::enable, proxy_tcode::disable},
    });
}

net::Handler bridge_router() {
    net::Router r;
    r.route("/healthz", "GET", healthz)
        .route("/pair", "GET", pair)
        .route("/lan-mode", "POST", set_lan_mode_handler)
        .route("/debug-logging", "POST", set_debug_logging_handler)
        .route("/localip", "GET", localip)
        .route("/scan", "GET", scan_quest)
        .route("/lovense-poll", "GET", lovense_poll)
        .route("/debug-log", "GET", debug_log)
        .route("/log", "POST", log_post)
        .route("/game-link", "GET", game_link_ws)
        .route("/tcode/ports", "GET", proxy_tcode_output::list_ports)
        .route("/tcode/connect", "POST", proxy_tcode_output::connect_port)
        .route("/tcode/disconnect", "POST", proxy_tcode_output::disconnect_port)
        .route("/tcode/write", "POST", proxy_tcode_output::write_port)
        .route("/tcode/write", "GET", proxy_tcode_output::write_port_query)
        .route("/", net::Router::ANY, ws_or_html);
    // Layers, outermost first, as a request meets them: own host (against DNS rebinding),
    // private-network header, CORS, request log, token check.
    r.layer(require_own_host)
        .layer(add_pna_header)
        .layer(net::cors(bridge_cors()))
        .layer(log_request_middleware)
        .layer(require_token);
    return r.build();
}

net::Handler emulator_router() {
    net::Router r;
    r.route("/", "POST", lovense_post)
        .route("/", "GET", lovense_get_root)
        .route("/command", "POST", lovense_post)
        .route("/GetToys", "GET", lovense_get_toys)
        .route("/GetToys", "POST", lovense_post)
        .route("/GetToysName", "GET", lovense_get_toys)
        .route("/Vibrate", "GET", lovense_path_vibrate)
        .route("/Rotate", "GET", lovense_path_rotate)
        .route("/Pump", "GET", lovense_path_pump)
        .route("/Stop", "GET", lovense_path_stop)
        .route("/Function", "GET", lovense_path_function)
        .route("/Function", "POST", lovense_post)
        .route("/Preset", "GET", lovense_path_preset)
        .fallback(lovense_fallback);
    // CORS outermost, the request log inside it.
    r.layer(net::cors(emulator_cors())).layer(log_request_middleware);
    return r.build();
}

}  // namespace

asio::awaitable<std::optional<std::string>> run() {
    using namespace asio::experimental::awaitable_operators;

    forget_bound_ports();
    logger::write_line(std::string("[helper] starting v") + APP_VERSION);
    if (auto path = logger::log_file_path()) logger::write_line("[helper] log file: " + path->string());
    // Every connection holds a descriptor: the system's default soft limit (often 1,024, or 256)
    // is far below what the listeners' bounds assume, and the hard limit is the user's to give.
    const auto descriptors = net::raise_descriptor_limit();
    logger::write_line("[helper] descriptor limit " + std::to_string(descriptors.soft) + " (hard " +
                       std::to_string(descriptors.hard) + ")");
    // The serial boards' write threads and their services exist before anything is served.
    proxy_tcode_output::write_context();

    register_game_servers();
    net::Handler bridge = bridge_router();
    auto bridge_bound = net::bind_tcp(asio::ip::address_v4::loopback(), ports().bridge);
    if (auto* err = std::get_if<std::string>(&bridge_bound)) co_return *err;
    auto bridge_listener = std::make_shared<asio::ip::tcp::acceptor>(std::move(std::get<0>(bridge_bound)));
    bound_ports().bridge = bridge_listener->local_endpoint().port();
    logger::write_line("[helper] http bridge listening on " + net::format_endpoint(bridge_listener->local_endpoint()));

    net::Handler emulator = emulator_router();
    const auto emulator_address = config::lan_mode() ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
    auto emulator_bound = net::bind_tcp(emulator_address, ports().emulator);
    // On failure the bridge listener closes here, without having served.
    if (auto* err = std::get_if<std::string>(&emulator_bound)) co_return *err;
    auto emulator_listener = std::make_shared<asio::ip::tcp::acceptor>(std::move(std::get<0>(emulator_bound)));
    const auto emulator_port = emulator_listener->local_endpoint().port();
    bound_ports().emulator = emulator_port;
    logger::write_line("[helper] lovense emulator listening on " +
                       net::format_endpoint(emulator_listener->local_endpoint()));

    if (config::lan_mode()) {
        auto ip = platform::primary_local_ipv4();
        logger::write_line("[helper] LAN mode ON, VR games can reach " + (ip ? ip->to_string() : "127.0.0.1") + ":" +
                           std::to_string(emulator_port));
    } else {
        logger::write_line("[helper] LAN mode OFF, emulators are localhost-only");
    }

    keep(net::spawn(pattern_v2_tick(), net::log_failure("[lovense] pattern ticker failed: ")));
    keep(net::spawn(deadman_watchdog(), net::log_failure("[governor] deadman watchdog failed: ")));
    bound_ports().serving = true;

    // Serve side by side; the first listener to end stops the other. A listener ends only when it
    // is closed: failed accepts are logged and accepting goes on.
    net::ServeOptions bridge_options;  // accept and failure lines: "[http] ..."
    bridge_options.limits = net::BRIDGE_LIMITS;
    net::ServeOptions emulator_options;
    emulator_options.area = "[lovense]";
    // Any web page can send the emulator requests without preflight, on one keep-alive
    // connection as fast as it likes, and each request writes some four lines: a connection gets
    // 100 at once and 200 a second (a game's 50 commands a second, more than games send) before
    // its lines are counted instead. The bridge's own requests come from the page and the status
    // window: no budget.
    emulator_options.line_burst = 100;
    emulator_options.lines_per_second = 200;
    co_await (net::serve_http(bridge_listener, bridge, bridge_options) ||
              net::serve_http(emulator_listener, emulator, emulator_options));
    co_return std::nullopt;
}

namespace {
asio::awaitable<void> serve_and_report() {
    std::optional<std::string> err;
    try {
        err = co_await run();
    } catch (...) {
        // The crash line names what ended the task after the fixed text.
        err = "internal error: " + net::failure_text(std::current_exception());
    }
    // An abort (a test ending the server) is no crash.
    const bool aborted = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (err && !aborted) std::fprintf(stderr, "[helper] proxy crashed: %s\n", err->c_str());
}
}  // namespace

void spawn_server_task() {
    net::start_runtime();
    // On the home loop with the listeners it serves, so that accepts never cross threads.
    keep(net::spawn(net::home_strand(), serve_and_report(), net::log_failure("[helper] proxy task failed: ")));
}

}  // namespace proxy

namespace proxy::testing {

void stop_server_tasks() {
    std::vector<net::Task> tasks;
    {
        auto& kept = server_tasks();
        std::lock_guard lock(kept.mutex);
        tasks.swap(kept.tasks);
    }
    for (const auto& task : tasks) task.abort();
    for (const auto& task : tasks)
        while (!task.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    forget_bound_ports();
}

Bound bound() {
    const BoundPorts& b = bound_ports();
    Bound out;
    out.serving = b.serving;  // read first: the ports are set before it
    out.bridge = b.bridge;
    out.emulator = b.emulator;
    return out;
}

}  // namespace proxy::testing
