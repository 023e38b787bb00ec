#include "proxy/quest.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "base/text.hpp"
#include "logger.hpp"
#include "net/await.hpp"
#include "net/channel.hpp"
#include "net/endpoint.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"
#include "platform/local_address.hpp"
#include "proxy/debug_text.hpp"
#include "proxy/guards.hpp"
#include "proxy/lovense.hpp"

namespace proxy {

using net::Request;
using net::Response;
using tcp = asio::ip::tcp;

namespace {

using net::tuple_awaitable;
constexpr std::uint16_t kQuestPort = 23554;
constexpr std::uint32_t kMaxHeadsetFrame = 1000000;
constexpr auto kProbeTimeout = std::chrono::milliseconds(300);
// Bytes of Lovense commands that may wait for a page in order (a game sends a few a second; a
// page reads them as they come; past this the newest level waits instead, see PageQueue), and
// the bytes a page's socket may hold unsent.
constexpr std::size_t PAGE_BACKLOG_LIMIT = 8192;
constexpr std::size_t PAGE_UNSENT_LIMIT = 4096;

std::atomic<std::uint16_t>& port_override() {
    static auto& p = *new std::atomic<std::uint16_t>(0);
    return p;
}

std::string web_domain(std::string_view origin) {
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find('/'));
    return std::string(origin.substr(0, origin.find(':')));
}

Response html_notice() {
    Response res;
    res.status = 200;
    res.headers.set("content-type", "text/html");
    res.body = std::string("<!doctype html><html><body><h2>Sorvalinth Helper</h2><p>Running on port ") + "8765" +
               ". v" + APP_VERSION + ".</p><p>This is a local bridge for the Sorvalinth web app. Visit <a href=\"" +
               APP_WEB_ORIGIN + "\">" + web_domain(APP_WEB_ORIGIN) + "</a> in your browser.</p></body></html>";
    return res;
}

void log_replaced(std::size_t n) {
    if (n == 0) return;
    logger::write_line("[lovense] page reading slowly, " + std::to_string(n) +
                       " waiting command(s) replaced by a newer one");
}

// The WebSocket's sending side, shared by the session's two directions. Both run on the
// WebSocket's strand; they take turns, one whole frame at a time, so frames never interleave.
// It also decides when the session stops taking Lovense commands: from the first failed send,
// the close, or the end of the page's side (stop_delivering) the session's queue is closed, so
// proxy::forward queues for "/lovense-poll" instead of handing commands to a session that
// would drop them. It counts what became of the commands the session took.
class SendSide {
public:
    SendSide(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<PageQueue> commands)
        : ws_(std::move(ws)), commands_(std::move(commands)) {}

    // One text frame; false when the side was closed before or the send failed.
    asio::awaitable<bool> send(std::string_view text) {
        co_await take_turn();
        bool ok = false;
        if (!closed_) ok = co_await ws_->write_text(text);
        give_turn();
        if (!ok) stop_delivering();
        co_return ok;
    }

    // A Lovense command taken from the session's queue. While it waits for its turn it is in
    // view: should the session stop delivering meanwhile, it goes to the pending queue ahead of
    // those still in the queue. One whose write fails goes there too, unless the session stopped
    // during the write and handed newer commands to the pending queue: then it would come after
    // them there, so it counts as replaced by them.
    asio::awaitable<void> send_command(PageQueue::Entry entry) {
        log_replaced(entry.replaced);
        in_flight_ = &entry;
        co_await take_turn();
        in_flight_ = nullptr;
        if (!delivering_) {  // stopped while waiting: already queued
            give_turn();
            co_return;
        }
        bool ok = false;
        if (!closed_) ok = co_await ws_->write_text(entry.text);
        give_turn();
        if (ok) {
            ++sent_;
            if (entry.watch) entry.watch(Fate::sent);
            co_return;
        }
        if (delivering_) {
            in_flight_ = &entry;
            stop_delivering();
        } else if (handed_newer_) {
            ++superseded_;
            if (entry.watch) entry.watch(Fate::replaced);
        } else {
            ++left_;
            std::vector<PageQueue::Entry> one;
            one.push_back(std::move(entry));
            requeue_undelivered(std::move(one));
        }
    }

    // Closes the session's queue; the commands still in it go to the pending queue, in order.
    // Under the lock of ACTIVE_WS, so no proxy::forward slips between the close and the drain
    // (the lock order is ACTIVE_WS, then the queue's lock, then the log's).
    void stop_delivering() {
        if (!delivering_) return;
        delivering_ = false;
        std::lock_guard lock(ACTIVE_WS().mutex);
        std::vector<PageQueue::Entry> left;
        if (in_flight_) left.push_back(std::move(*std::exchange(in_flight_, nullptr)));
        auto waiting = commands_->close();
        handed_newer_ = !waiting.empty();
        if (!waiting.empty()) log_replaced(waiting.back().replaced);
        for (auto& e : waiting) left.push_back(std::move(e));
        left_ += left.size();
        requeue_undelivered(std::move(left));
    }

    // One line for a session that took commands: how many, and what became of them. Every one
    // is counted once: written to the page's socket, replaced by a newer one while the page read
    // slowly, or queued for "/lovense-poll" when the session stopped delivering.
    void tell_counts() const {
        const auto taken = commands_->taken();
        if (taken == 0) return;
        logger::write_line("[lovense] session took " + std::to_string(taken) + " command(s): " + std::to_string(sent_) +
                           " sent to the page, " + std::to_string(commands_->replaced() + superseded_) +
                           " replaced by a newer one, " + std::to_string(left_) + " queued for /lovense-poll");
    }

    // Sends the close frame (once) and waits for the closing handshake.
    asio::awaitable<void> close() {
        stop_delivering();  // the page gets nothing after the close frame
        co_await take_turn();
        if (!closed_) {
            closed_ = true;
            co_await ws_->close();
        }
        give_turn();
    }

private:
    asio::awaitable<void> take_turn() {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        auto waiter = std::make_shared<asio::steady_timer>(ws_->get_executor(), asio::steady_timer::time_point::max());
        waiters_.push_back(waiter);
        co_await waiter->async_wait(tuple_awaitable);  // cancelled by give_turn: the turn is ours
    }
    void give_turn() {
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->cancel();
    }

    std::shared_ptr<net::WebSocket> ws_;
    std::shared_ptr<PageQueue> commands_;
    PageQueue::Entry* in_flight_ = nullptr;  // a command waiting for its turn
    bool delivering_ = true;
    bool handed_newer_ = false;  // stop_delivering handed waiting commands to the pending queue
    std::uint64_t sent_ = 0;
    std::uint64_t superseded_ = 0;
    std::uint64_t left_ = 0;
    bool busy_ = false;
    bool closed_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

std::array<unsigned char, 4> le32(std::uint32_t n) {
    return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 24)};
}

// Headset to page: length-prefixed frames become text frames. Ends on the end of the stream
// (also mid-frame), a read error, a length of 0 or above 1000000, or a failed send; then closes
// the page's side, which sends the close frame.
asio::awaitable<void> headset_to_page(tcp::socket& tcp_socket, SendSide& page) {
    std::vector<char> buffer(8192);  // reused for every frame
    for (;;) {
        std::array<unsigned char, 4> head{};
        auto [hec, hn] = co_await asio::async_read(tcp_socket, asio::buffer(head), tuple_awaitable);
        if (hec) break;
        const auto frame_length = headset_frame_length(head);
        if (!frame_length) break;
        const std::uint32_t length = *frame_length;
        buffer.resize(length);
        auto [bec, bn] = co_await asio::async_read(tcp_socket, asio::buffer(buffer.data(), length), tuple_awaitable);
        if (bec) break;
        if (!co_await page.send(base::utf8_lossy(std::string_view(buffer.data(), length)))) break;
    }
    co_await page.close();
}

// Page frames to the headset, each with its 4-byte little-endian length. Ends on the page's
// close, the end of its stream or an error, or a failed TCP write. On its end the session stops
// delivering (proxy::forward queues from then on) and the TCP sending direction is shut down,
// so the headset reads the end of the stream.
asio::awaitable<void> page_to_tcp(std::shared_ptr<net::WebSocket> ws, tcp::socket& tcp_socket, SendSide& page) {
    for (;;) {
        auto message = co_await ws->read();
        if (!message) break;
        const auto head = le32(static_cast<std::uint32_t>(message->data.size()));
        const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(message->data)};
        auto [ec, n] = co_await asio::async_write(tcp_socket, frame, tuple_awaitable);
        if (ec) break;
    }
    page.stop_delivering();
    boost::system::error_code ignored;
    tcp_socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Session queue to page: Lovense commands go out as text frames, never to the headset.
// Ends when the queue closes. A command that cannot reach the page goes to the pending queue
// (see SendSide::send_command).
asio::awaitable<void> queue_to_page(PageQueue& commands, SendSide& page) {
    while (auto entry = co_await commands.recv()) co_await page.send_command(std::move(*entry));
}

// Resolves and connects; nothing on success, else the error text.
asio::awaitable<std::optional<std::string>> connect_quest(tcp::socket& socket, const std::string& host,
                                                          std::uint16_t port) {
    // The address parser and the resolver read a name up to its first NUL byte; a name with one
    // inside names no host (it would reach the host named by its beginning).
    if (host.find('\0') != std::string::npos)
        co_return std::string("failed to lookup address information: ") + ::gai_strerror(EAI_NONAME);
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code aec;
    auto literal = asio::ip::make_address(host, aec);
    if (!aec) {
        endpoints.emplace_back(literal, port);
    } else if (!host.empty()) {  // an empty name resolves to nothing (and is never looked up)
        // Host names are resolved on the blocking pool; the platform's resolver gives the error text.
        // Named first: gcc 12 destroys a capturing lambda temporary inside a co_await expression
        // twice, which freed the copied host name twice.
        auto lookup = [host, port]() -> std::pair<std::vector<tcp::endpoint>, std::string> {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            const std::string service = std::to_string(port);
            int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
            if (rc != 0) return {{}, std::string("failed to lookup address information: ") + ::gai_strerror(rc)};
            std::vector<tcp::endpoint> out;
            for (auto* ai = res; ai; ai = ai->ai_next) {
                tcp::endpoint ep;
                if (ai->ai_addrlen <= ep.capacity()) {
                    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
                    ep.resize(ai->ai_addrlen);
                    out.push_back(ep);
                }
            }
            ::freeaddrinfo(res);
            return {std::move(out), {}};
        };
        auto resolved = co_await net::run_blocking(std::move(lookup));
        if (!resolved.second.empty()) co_return resolved.second;
        endpoints = std::move(resolved.first);
    }
    if (endpoints.empty()) co_return std::string("could not resolve to any address");
    std::string last_error;
    for (const auto& ep : endpoints) {
        boost::system::error_code ignored;
        if (socket.is_open()) socket.close(ignored);
        auto [ec] = co_await socket.async_connect(ep, tuple_awaitable);
        if (!ec) co_return std::nullopt;
        last_error = net::os_error_text(ec);
    }
    co_return last_error;
}

// One probe of the scan: the host's address when it accepts within the time-out.
asio::awaitable<void> probe(asio::ip::address_v4 host, std::uint16_t port, std::size_t index,
                            net::Sender<std::pair<std::size_t, std::string>> results) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, kProbeTimeout);  // measured from the probe's start
    auto outcome = co_await (socket.async_connect(tcp::endpoint(host, port), tuple_awaitable) ||
                             timer.async_wait(tuple_awaitable));
    std::string found;
    if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) found = host.to_string();
    boost::system::error_code ignored;
    socket.close(ignored);
    results.send({index, std::move(found)});
}

}  // namespace

std::optional<std::uint32_t> headset_frame_length(const std::array<unsigned char, 4>& head) {
    const std::uint32_t length = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                                 (static_cast<std::uint32_t>(head[2]) << 16) |
                                 (static_cast<std::uint32_t>(head[3]) << 24);
    if (length == 0 || length > kMaxHeadsetFrame) return std::nullopt;
    return length;
}

std::uint16_t quest_port() {
    const auto p = port_override().load();
    return p == 0 ? kQuestPort : p;
}

std::optional<std::string> quest_target(std::string_view request_target) {
    const auto q = request_target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = request_target.substr(q + 1);
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.substr(0, 3) == "ip=") return urlencoding_decode(piece.substr(3));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

asio::awaitable<Response> ws_or_html(Request& req) {
    Response res = net::websocket_upgrade(req, {});
    if (res.status != 101) co_return html_notice();  // also every other method; the query is not read
    auto target = quest_target(req.target);
    logger::write_line("[ws] upgrade from " + net::format_endpoint(req.peer) +
                       ", target Quest IP: " + (target ? "Some(" + debug_quoted(*target) + ")" : std::string("None")));
    res.on_upgrade = [target](std::shared_ptr<net::WebSocket> ws) {
        auto ex = ws->get_executor();
        net::spawn(ex, handle_quest_ws(std::move(ws), target), net::log_failure("[ws] session task failed: "));
    };
    co_return res;
}

asio::awaitable<void> handle_quest_ws(std::shared_ptr<net::WebSocket> ws, std::optional<std::string> target) {
    using namespace asio::experimental::awaitable_operators;
    // Failure policy: an unreachable headset or a missing target ends this session with one line
    // and drops the page's connection without a close frame; relay errors end their direction,
    // and the close that follows ends the other. Nothing is reported to the page.
    if (!target) {
        logger::write_line("[ws] WS open without ?ip=, closing");
        ws->shutdown();
        co_return;
    }
    const std::uint16_t port = quest_port();
    const std::string address = *target + ":" + std::to_string(port);
    logger::write_line("[ws] connecting to Quest at " + address);

    auto ex = ws->get_executor();  // every socket of the session lives on the connection's strand
    tcp::socket headset(ex);
    if (auto err = co_await connect_quest(headset, *target, port)) {
        logger::write_line("[ws] could not reach Quest at " + address + ": " + *err);
        ws->shutdown();
        co_return;
    }
    net::set_nodelay(headset);
    logger::write_line("[ws] Quest TCP connected");

    // A page that falls behind holds its commands here, not in the system's buffers: at most
    // PAGE_BACKLOG_LIMIT bytes of them in order, then the newest level (see PageQueue). The
    // session keeps taking commands while it delivers to its page.
    ws->limit_unsent(PAGE_UNSENT_LIMIT);
    auto commands = std::make_shared<PageQueue>(ex, PAGE_BACKLOG_LIMIT);
    const PageSender tx(commands);
    std::optional<PageSender> replaced;
    {
        auto& active = ACTIVE_WS();
        std::lock_guard lock(active.mutex);
        replaced = std::exchange(active.sender, tx);  // newest session wins
    }
    replaced.reset();  // the older session keeps running, without commands
    logger::write_line("[ws] session registered as ACTIVE_WS, Lovense commands will be forwarded live");

    SendSide page(ws, commands);
    co_await (headset_to_page(headset, page) && (page_to_tcp(ws, headset, page) && queue_to_page(*commands, page)));
    page.stop_delivering();  // a session cancelled from outside delivers nothing more either
    page.tell_counts();

    // Clear the registration only if it is still ours: a newer session keeps its own.
    bool cleared = false;
    {
        auto& active = ACTIVE_WS();
        std::lock_guard lock(active.mutex);
        if (active.sender && active.sender->same_channel(tx)) {
            replaced = std::move(active.sender);
            active.sender.reset();
            cleared = true;
        }
    }
    replaced.reset();
    if (cleared) logger::write_line("[ws] WS session closed, ACTIVE_WS cleared");
}

asio::awaitable<Response> scan_quest(Request&) {
    auto local = platform::primary_local_ipv4();
    if (!local) co_return net::json_text(200, R"({"ip":null})");
    const auto bytes = local->to_bytes();
    const std::uint16_t port = quest_port();

    // Every probe starts before any is awaited; each gives up after 300 ms.
    auto [tx, rx] = net::make_channel<std::pair<std::size_t, std::string>>(co_await asio::this_coro::executor);
    std::vector<asio::ip::address_v4> hosts;
    for (unsigned j = 1; j <= 254; ++j) {
        if (j == bytes[3]) continue;  // the machine itself
        auto b = bytes;
        b[3] = static_cast<unsigned char>(j);
        hosts.emplace_back(b);
    }
    for (std::size_t i = 0; i < hosts.size(); ++i)
        net::spawn(probe(hosts[i], port, i, tx), net::log_failure("[ws] scan probe failed: "));
    tx = {};  // the channel closes once every probe has ended

    // The lowest host number that accepted wins, not the fastest: results are taken in order.
    enum class Slot { pending, none, found };
    std::vector<Slot> slots(hosts.size(), Slot::pending);
    std::size_t next = 0;
    std::optional<std::string> winner;
    while (!winner && next < hosts.size()) {
        auto r = co_await rx.recv();
        if (!r) break;  // every probe ended: the undecided ones count as none
        slots[r->first] = r->second.empty() ? Slot::none : Slot::found;
        while (next < hosts.size() && slots[next] != Slot::pending) {
            if (slots[next] == Slot::found) {
                winner = hosts[next].to_string();
                break;
            }
            ++next;
        }
    }
    nlohmann::json answer = {{"ip", winner ? nlohmann::json(*winner) : nlohmann::json(nullptr)}};
    co_return net::json_text(200, answer.dump());
}

}  // namespace proxy

namespace proxy::testing {
void set_quest_port(std::uint16_t port) { port_override() = port; }
}  // namespace proxy::testing
