#include "proxy_buttplug/server.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_info.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/line_budget.hpp"
#include "net/runtime.hpp"
#include "net/send_queue.hpp"
#include "net/server.hpp"
#include "net/switched_server.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"
#include "page/sink.hpp"
#include "proxy_buttplug/devices.hpp"
#include "proxy_buttplug/state.hpp"

namespace proxy_buttplug {

using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

json stop_all_devices() { return json{{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}}; }

net::SwitchedServer& server();

// Bounds of one game connection. Any web page can open one (the port checks no origin), so
// none of them may depend on the game's good will:
// - a message is at most 256 KiB: the protocol's client messages are small (the largest, a
//   ScalarCmd or LinearCmd for a toy with many motors, stays well under 4 KiB) and a game batches
//   a handful in one frame, so 256 KiB leaves room for any real batch of thousands. The bound
//   matters twice: one peer's unfinished message costs at most that much, and a frame's parsed
//   form, which takes some 15 to 20 times the bytes of its text for small envelopes, stays near
//   5 MB, parsed in a few milliseconds (a 1 MiB frame of Pings took 20 MB);
// - answers waiting for a game that does not read them are bounded at 1 MiB counted (some
//   12,000 answers to Ping); a game that reads has a few waiting at most. Past the bound the
//   connection stops reading the game until its writer has brought the backlog below it
//   (back-pressure); a game whose answers still wait there 30 s later is closed with a line;
// - a frame's envelopes are handled in slices of at most 256 envelopes or 2 ms, after each of
//   which the connection lets the other work of its loop run, so another connection's request
//   waits a slice at most, whatever one frame holds.
constexpr std::size_t GAME_MESSAGE_LIMIT = 256 * 1024;
constexpr std::size_t GAME_BACKLOG_LIMIT = 1024 * 1024;
constexpr std::chrono::seconds GAME_STALL_LIMIT{30};
// In the socket, writes wait once 16 KiB lie unsent, so that what a game leaves unread waits in
// the queue, where it is counted, not in the system's send buffer (megabytes on loopback).
constexpr std::size_t GAME_UNSENT_LIMIT = 16 * 1024;
constexpr std::size_t SLICE_ENVELOPES = 256;
constexpr std::size_t SLICE_CLOCK_EVERY = 16;  // envelopes between two looks at the clock
constexpr std::chrono::microseconds SLICE_TIME{2000};

// Sends the connection's reply texts in order, one text frame each. Ends when the queue is
// closed and drained (a stop unregistered the connection), or silently when a send fails; what
// waits then is freed.
asio::awaitable<void> game_writer(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<net::SendQueue> queue) {
    co_await net::write_texts(*ws, *queue);
    queue->writer_gone();
}

// The body's "Id" when it is a non-negative integer that fits 64 bits, else 0.
std::uint64_t message_id(const json& body) {
    if (!body.is_object()) return 0;
    auto it = body.find("Id");
    if (it == body.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

json ok(std::uint64_t id) { return json{{"Ok", {{"Id", id}}}}; }

json error_reply(std::uint64_t id, std::string message) {
    return json{{"Error", {{"ErrorCode", 1}, {"ErrorMessage", std::move(message)}, {"Id", id}}}};
}

// The first, second and third dot-separated part of the version text, trimmed, as unsigned
// integers; a part that is missing or unreadable gives 0.
std::array<std::uint64_t, 3> version_parts(std::string_view text) {
    std::array<std::uint64_t, 3> out{0, 0, 0};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3 && start <= text.size(); ++i) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
        std::uint64_t value = 0;
        bool good = !part.empty();
        for (char c : part) {
            if (c < '0' || c > '9') {
                good = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        out[i] = good ? value : 0;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_device_command(const std::string& name) {
    static const std::set<std::string> commands{
        "VibrateCmd", "SingleMotorVibrateCmd", "FleshlightLaunchFW12Cmd", "KiirooCmd", "LinearCmd", "RotateCmd",
        "ScalarCmd",  "StopDeviceCmd",         "StopAllDevices"};
    return commands.count(name) != 0;
}

bool is_raw_command(const std::string& name) {
    return name == "RawReadCmd" || name == "RawWriteCmd" || name == "RawSubscribeCmd" || name == "RawUnsubscribeCmd";
}

bool is_protocol_name(const std::string& name) {
    return name == "RequestServerInfo" || name == "RequestDeviceList" || name == "Ping" || name == "StartScanning" ||
           name == "StopScanning" || is_device_command(name) || is_raw_command(name);
}

// Names outside the protocol's that one connection gets first-message lines for; a game that
// sends more distinct ones gets no further such lines (its messages are answered as ever).
constexpr std::size_t OTHER_FIRSTS_PER_CONNECTION = 64;

struct ConnectionFirsts {
    std::set<std::string> names;  // each cut to the bound of peer texts
    std::size_t others = 0;       // how many of them are no protocol name
};

struct LoggedFirsts {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, ConnectionFirsts> seen;
};

// The message names each connection has already had its first-message line for. A connection
// holds a bounded number of entries, and its entry goes when the connection ends.
LoggedFirsts& logged_firsts() {
    static LoggedFirsts& l = *new LoggedFirsts();
    return l;
}

// True when this is the first message of that name on the connection and it was recorded.
bool note_first(std::uint64_t c, const std::string& name) {
    std::string key = logger::clip(name);
    auto& logged = logged_firsts();
    std::lock_guard lock(logged.mutex);
    auto& firsts = logged.seen[c];
    if (firsts.names.count(key)) return false;
    const bool other = !is_protocol_name(name);
    if (other && firsts.others >= OTHER_FIRSTS_PER_CONNECTION) return false;
    firsts.names.insert(std::move(key));
    if (other) ++firsts.others;
    return true;
}

void forget_firsts(std::uint64_t c) {
    auto& logged = logged_firsts();
    std::lock_guard lock(logged.mutex);
    logged.seen.erase(c);
}

}  // namespace

std::optional<std::pair<std::string, json>> split_envelope(json& message) {
    if (!message.is_object() || message.size() != 1) return std::nullopt;
    auto it = message.begin();
    return std::make_pair(it.key(), std::move(it.value()));
}

json build_server_info(std::uint64_t id, std::uint64_t version) {
    // "MessageVersion" answers the version negotiated for the connection: clients of the older
    // generations refuse a server that claims a newer one than they asked for.
    const std::uint64_t negotiated = std::min(version, CURRENT_VERSION);
    json info{{"Id", id}, {"MaxPingTime", 0}, {"MessageVersion", negotiated}, {"ServerName", "Sorvalinth"}};
    if (negotiated <= 1) {
        const auto parts = version_parts(APP_VERSION);
        info["MajorVersion"] = parts[0];
        info["MinorVersion"] = parts[1];
        info["BuildVersion"] = parts[2];
    }
    return info;
}

void reply_many(std::uint64_t connection, std::vector<json> messages) {
    std::string text = compact(json(std::move(messages)));
    auto& shared = STATE();
    std::shared_ptr<net::SendQueue> writer;
    {
        std::lock_guard lock(shared.mutex);
        // Only registered connections are answered; a closed queue drops the text.
        auto it = shared.state.clients.find(connection);
        if (it != shared.state.clients.end() &&
            it->second->push_ordered(std::move(text), {}, net::Ring::later) == net::SendQueue::Push::queued)
            writer = it->second;
    }
    // Woken outside the lock: the connection's writer, on this reader's strand, may send it here.
    if (writer) writer->wake();
}

void reply_one(std::uint64_t connection, json message) {
    std::vector<json> list;
    list.push_back(std::move(message));
    reply_many(connection, std::move(list));
}

void process_game_message(std::uint64_t c, json message, net::LineBudget& lines) {
    auto envelope = split_envelope(message);
    if (!envelope) {
        if (lines.allow()) logger::write_line("[buttplug] malformed message: " + logger::clip(compact(message)));
        return;  // no reply
    }
    auto& [name, body] = *envelope;
    const std::uint64_t id = message_id(body);
    auto& shared = STATE();

    bool registered = false;
    {
        std::lock_guard lock(shared.mutex);
        registered = shared.state.clients.count(c) != 0;
    }
    if (registered && note_first(c, name) && lines.allow())
        logger::write_line("[buttplug] game " + std::to_string(c) + " first " + logger::clip(name));

    if (name == "RequestServerInfo") {
        std::string client = "unknown";
        std::uint64_t version = 0;
        if (body.is_object()) {
            if (auto it = body.find("ClientName"); it != body.end() && it->is_string()) client = it->get<std::string>();
            if (auto it = body.find("MessageVersion"); it != body.end() && it->is_number_unsigned())
                version = std::min(it->get<std::uint64_t>(), CURRENT_VERSION);
        }
        {
            std::lock_guard lock(shared.mutex);
            shared.state.versions[c] = version;
        }
        if (lines.allow())
            logger::write_line("[buttplug] handshake with " + logger::clip(client) +
                               " (msgver requested: " + std::to_string(version) + ")");
        reply_one(c, json{{"ServerInfo", build_server_info(id, version)}});
    } else if (name == "RequestDeviceList") {
        json devices = json::array();
        {
            std::lock_guard lock(shared.mutex);
            auto vit = shared.state.versions.find(c);
            const std::uint64_t version = vit == shared.state.versions.end() ? CURRENT_VERSION : vit->second;
            for (const auto& [index, entry] : shared.state.devices)
                devices.push_back(downgrade_descriptor(entry.descriptor, version));
        }
        reply_one(c, json{{"DeviceList", {{"Devices", std::move(devices)}, {"Id", id}}}});
    } else if (name == "Ping" || name == "StopScanning") {
        reply_one(c, ok(id));
    } else if (name == "StartScanning") {
        reply_many(c, {ok(id), json{{"ScanningFinished", {{"Id", 0}}}}});
    } else if (is_device_command(name)) {
        // The body goes to the page exactly as received; nothing is checked or scaled.
        // The game's read loop holds no lock: the page's writer may send the command right here.
        page::forward_to_browser(json{{"cmd", name}, {"data", std::move(body)}, {"type", "buttplug-cmd"}},
                                 net::Ring::later);
        reply_one(c, ok(id));
    } else if (is_raw_command(name)) {
        reply_one(c, error_reply(id, "Raw GATT passthrough is not supported by Sorvalinth."));
    } else {
        // The name goes back cut like every peer text in a line: a game must not make its
        // answers (and what waits for it) larger than what it sent.
        const std::string cut = logger::clip(name);
        if (lines.allow()) logger::write_line("[buttplug] unsupported message: " + cut);
        reply_one(c, error_reply(id, "Message type " + cut + " not supported by Sorvalinth"));
    }
}

asio::awaitable<void> handle_game_tcp(tcp::socket stream) {
    boost::system::error_code handshake_error;
    auto ws = co_await net::WebSocket::accept(std::move(stream), &handshake_error);
    if (!ws) {
        logger::write_line("[buttplug] ws upgrade failed: " + handshake_error.message());
        co_return;
    }
    ws->set_read_limit(GAME_MESSAGE_LIMIT);
    ws->set_log_area("[buttplug]");
    ws->limit_unsent(GAME_UNSENT_LIMIT);
    auto ex = ws->get_executor();
    // The queue passes twice its bound only when the page's device broadcasts pile up behind a
    // game that does not read: the overflow is noticed under the state lock, on any thread, and
    // the close runs on the connection's strand, where the socket lives.
    std::weak_ptr<net::WebSocket> weak_ws = ws;
    auto& shared = STATE();
    std::uint64_t id = 0;
    std::shared_ptr<net::SendQueue> queue;
    {
        // Registered whether the server runs or not.
        std::lock_guard lock(shared.mutex);
        id = shared.state.next_conn_id++;
        auto on_overflow = [weak_ws, ex, id](std::size_t backlog) {
            asio::post(ex, [weak_ws, backlog, id] {
                auto socket = weak_ws.lock();
                if (!socket) return;
                logger::write_line("[buttplug] game client " + std::to_string(id) + " not reading its answers, " +
                                   std::to_string(backlog) + " bytes waiting: closing it");
                socket->shutdown();
            });
        };
        queue = std::make_shared<net::SendQueue>(ex, GAME_BACKLOG_LIMIT, net::Overflow::back_pressure,
                                                 std::move(on_overflow));
        shared.state.clients.insert_or_assign(id, queue);
    }
    net::LineBudget lines("[buttplug] game client " + std::to_string(id));
    net::Task writer = net::spawn(ex, game_writer(ws, queue), net::log_failure("[buttplug] game writer failed: "));

    // Frames are handled one at a time, envelope by envelope, in slices (see SLICE_ENVELOPES).
    // Text that is not JSON, JSON that is no array, and binary frames are ignored without a log
    // line or a reply. A close, the end of the stream, a read error, a message past the limits or
    // a game that leaves its answers unread too long ends the connection.
    bool stalled = false;
    for (;;) {
        auto frame = co_await ws->read();
        if (!frame) break;
        if (!frame->text) continue;
        auto value = parse_frame(frame->data);
        frame.reset();
        if (!value || !value->is_array()) continue;
        auto slice_start = std::chrono::steady_clock::now();
        std::size_t in_slice = 0;
        for (auto& envelope : *value) {
            process_game_message(id, std::move(envelope), lines);
            envelope = nullptr;  // its memory goes now, not with the frame
            ++in_slice;
            if (in_slice < SLICE_ENVELOPES &&
                (in_slice % SLICE_CLOCK_EVERY != 0 || std::chrono::steady_clock::now() - slice_start < SLICE_TIME))
                continue;
            // The slice is over: the loop's other work runs, the writer sends, and a game whose
            // answers pile up is read no further until they drain.
            co_await net::yield();
            if (queue->full() && !co_await queue->drained(GAME_STALL_LIMIT)) {
                stalled = true;
                break;
            }
            slice_start = std::chrono::steady_clock::now();
            in_slice = 0;
        }
        if (stalled) break;
        // What the messages handed on (commands for the page, answers for the game) goes out
        // before this connection waits for its next frame: most often it left while they were
        // handled, and what could not (a writer busy or on another loop) goes now.
        co_await net::yield();
        if (queue->full() && !co_await queue->drained(GAME_STALL_LIMIT)) {
            stalled = true;
            break;
        }
    }
    if (stalled) {
        logger::write_line("[buttplug] game client " + std::to_string(id) + " not reading its answers for " +
                           std::to_string(GAME_STALL_LIMIT.count()) + " s, " +
                           std::to_string(queue->ordered_backlog()) + " bytes waiting: closing it");
        ws->shutdown();
    }

    std::size_t left = 0;
    {
        std::lock_guard lock(shared.mutex);
        shared.state.clients.erase(id);
        shared.state.versions.erase(id);
        left = shared.state.clients.size();
    }
    forget_firsts(id);
    if (left == 0) page::forward_to_browser(stop_all_devices());
    writer.abort();  // texts still queued are discarded
    queue->writer_gone();
    lines.finish();
    logger::write_line("[buttplug] game client " + std::to_string(id) + " disconnected");
}

namespace {

// Each accepted game connection runs as a task of its own, not kept: connections outlive a stop.
void accept_game(tcp::socket socket, net::ConnectionSlot slot) {
    boost::system::error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    logger::write_line("[buttplug] game client connecting from " + net::format_endpoint(peer));
    auto ex = socket.get_executor();
    net::spawn(ex, net::holding(std::move(slot), handle_game_tcp(std::move(socket))),
               net::log_failure("[buttplug] game connection failed: "));
}

// A stop unregisters every game; when a server ran, it logs and tells the page.
void stopped_to(const std::function<void(json)>& sink, bool ran) {
    if (!ran) return;  // nothing ran: nothing logged or sent
    logger::write_line("[buttplug] server stopped");
    sink(stop_all_devices());
}

net::SwitchedServer& server() {
    static net::SwitchedServer& s = *new net::SwitchedServer({
        .area = "[buttplug]",
        .address =
            [] {
                return config::lan_mode() ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::address(asio::ip::address_v4::loopback());
            },
        .accept = accept_game,
        .started =
            [](net::Listener&, const net::Listener::Turn&, std::uint64_t, std::uint16_t port) {
                auto& shared = STATE();
                std::lock_guard lock(shared.mutex);
                shared.state.port = port;
                shared.state.running = true;
            },
        .stopping =
            [] {
                std::unordered_map<std::uint64_t, std::shared_ptr<net::SendQueue>> unregistered;
                {
                    auto& shared = STATE();
                    std::lock_guard lock(shared.mutex);
                    shared.state.running = false;
                    unregistered.swap(shared.state.clients);
                }
                // Closing the queues lets each writer send what is queued and end; readers go on.
                for (auto& [connection, queue] : unregistered) queue->close();
            },
        .stopped = [](bool ran) { stopped_to([](json m) { page::forward_to_browser(std::move(m)); }, ran); },
    });  // never destroyed
    return s;
}

}  // namespace

asio::awaitable<void> stop_server(std::function<void(json)> sink) {
    std::function<void(bool)> stopped = [&sink](bool ran) { stopped_to(sink, ran); };
    co_await server().disable(stopped);
}

asio::awaitable<void> disable_server_internal() { co_await server().disable(); }

asio::awaitable<std::optional<std::string>> enable_server_internal(std::uint16_t port) {
    co_return co_await server().enable(port);
}

}  // namespace proxy_buttplug

namespace proxy_buttplug::testing {
std::uint16_t listening_port() { return server().local_port().value_or(0); }

FirstsRecord firsts_record() {
    auto& logged = logged_firsts();
    std::lock_guard lock(logged.mutex);
    FirstsRecord out;
    out.connections = logged.seen.size();
    for (const auto& [id, firsts] : logged.seen) {
        out.names += firsts.names.size();
        for (const auto& name : firsts.names) out.name_bytes += name.size();
    }
    return out;
}

std::size_t largest_game_backlog() {
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    std::size_t most = 0;
    for (const auto& [id, queue] : shared.state.clients) most = std::max(most, queue->ordered_backlog());
    return most;
}

void forget_firsts() {
    auto& logged = logged_firsts();
    std::lock_guard lock(logged.mutex);
    logged.seen.clear();
}
}  // namespace proxy_buttplug::testing
