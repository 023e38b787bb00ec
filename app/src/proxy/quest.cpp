#include "proxy/quest.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app_info.hpp"
#include "base/text.hpp"
#include "log/logger.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/server.hpp"
#include "net/task.hpp"
#include "net/websocket.hpp"
#include "proxy/debug_text.hpp"
#include "proxy/guards.hpp"
#include "proxy/lovense.hpp"
#include "proxy/ports.hpp"
#include "proxy/quest_connect.hpp"

namespace proxy {

using net::Request;
using net::Response;
using tcp = asio::ip::tcp;

namespace {

using net::tuple_awaitable;
constexpr std::uint16_t kQuestPort = 23554;
constexpr std::uint32_t kMaxHeadsetFrame = 1000000;
// Bytes that may wait for a page in order (a game sends a few levels a second; a page reads them
// as they come; past this the newest level waits instead, see PageSender), and the bytes a page's
// socket may hold unsent.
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
    res.body = std::string("<!doctype html><html><body><h2>Sorvalinth Helper</h2><p>Running on port ") +
               std::to_string(BRIDGE_PORT) + ". v" + APP_VERSION +
               ".</p><p>This is a local bridge for the Sorvalinth web app. Visit <a href=\"" + APP_WEB_ORIGIN + "\">" +
               web_domain(APP_WEB_ORIGIN) + "</a> in your browser.</p></body></html>";
    return res;
}

void log_replaced(std::size_t n) {
    if (n == 0) return;
    logger::write_line("[lovense] page reading slowly, " + std::to_string(n) +
                       " waiting command(s) replaced by a newer one");
}

// The WebSocket's sending side, shared by the session's directions: one queue and its one writer,
// so frames never interleave. The headset's frames wait in it as ordered texts (their reader
// waits for room), the Lovense levels that page::forward hands over as coalesced ones (see
// page::PageSender). It also decides when the session stops taking Lovense commands: from the first
// failed write, the close, or the end of the page's side (stop_delivering) the queue takes no
// more levels, so page::forward queues for "/lovense-poll" instead of handing commands to a
// session that would drop them. It counts what became of the commands the session took.
// Everything here runs on the WebSocket's strand.
class PageSide {
public:
    PageSide(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<net::SendQueue> queue)
        : ws_(std::move(ws)), queue_(std::move(queue)) {}

    // Queues one headset frame and waits until the page has room again; false once the writer
    // has ended (or the wait was cancelled).
    asio::awaitable<bool> send(std::string text) {
        if (queue_->push_ordered(std::move(text)) != net::SendQueue::Push::queued) co_return false;
        while (!co_await queue_->drained(std::chrono::minutes(1))) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return false;
        }
        co_return true;
    }

    // The writer: every text in turn, until the queue is closed and drained (then the close
    // frame), a write fails, or the task is cancelled. A level whose write fails goes to the
    // pending queue, ahead of those still waiting, unless the session stopped during the write
    // and handed newer commands to the pending queue: then it would come after them there, so it
    // counts as replaced by them.
    asio::awaitable<void> write_all() {
        while (auto entry = co_await queue_->recv_entry()) {
            const bool level = !entry->key.empty();
            if (level) log_replaced(entry->replaced);
            if (co_await ws_->write_text(entry->text)) {
                if (level) {
                    ++sent_;
                    if (entry->watch) entry->watch(net::Fate::sent);
                }
                continue;
            }
            if (!level) {
                stop_delivering();
            } else if (delivering_) {
                stop_delivering(std::move(*entry));
            } else if (handed_newer_) {
                ++superseded_;
                if (entry->watch) entry->watch(net::Fate::replaced);
            } else {
                ++left_;
                std::vector<net::SendQueue::Entry> one;
                one.push_back(std::move(*entry));
                page::requeue_undelivered(std::move(one));
            }
            queue_->writer_gone();  // the headset's reader sees it at its next frame
            co_return;
        }
        if (closing_) co_await ws_->close();
    }

    // The queue takes no more levels; those still in it go to the pending queue, in order, after
    // `first` (a level whose write failed). Under the lock of ACTIVE_WS, so no page::forward
    // slips between the stop and the drain (the lock order is ACTIVE_WS, then the queue's lock,
    // then the log's).
    void stop_delivering(std::optional<net::SendQueue::Entry> first = std::nullopt) {
        if (!delivering_) return;
        delivering_ = false;
        std::lock_guard lock(page::ACTIVE_WS().mutex);
        std::vector<net::SendQueue::Entry> left;
        if (first) left.push_back(std::move(*first));
        auto waiting = queue_->stop_coalescing();
        handed_newer_ = !waiting.empty();
        if (!waiting.empty()) log_replaced(waiting.back().replaced);
        for (auto& e : waiting) left.push_back(std::move(e));
        left_ += left.size();
        page::requeue_undelivered(std::move(left));
    }

    // One line for a session that took commands: how many, and what became of them. Every one
    // is counted once: written to the page's socket, replaced by a newer one while the page read
    // slowly, or queued for "/lovense-poll" when the session stopped delivering.
    void tell_counts() const {
        const auto taken = queue_->coalesced();
        if (taken == 0) return;
        logger::write_line("[lovense] session took " + std::to_string(taken) + " command(s): " + std::to_string(sent_) +
                           " sent to the page, " + std::to_string(queue_->replaced() + superseded_) +
                           " replaced by a newer one, " + std::to_string(left_) + " queued for /lovense-poll");
    }

    // The page gets what the headset sent, then the close frame, and no level after it.
    void close() {
        stop_delivering();
        closing_ = true;
        queue_->close();
    }

private:
    std::shared_ptr<net::WebSocket> ws_;
    std::shared_ptr<net::SendQueue> queue_;
    bool delivering_ = true;
    bool handed_newer_ = false;  // stop_delivering handed waiting commands to the pending queue
    bool closing_ = false;
    std::uint64_t sent_ = 0;
    std::uint64_t superseded_ = 0;
    std::uint64_t left_ = 0;
};

std::array<unsigned char, 4> le32(std::uint32_t n) {
    return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 24)};
}

// Headset to page: length-prefixed frames become text frames. Ends on the end of the stream
// (also mid-frame), a read error, a length of 0 or above 1000000, or when the page's writer has
// ended; then closes the page's side, whose writer sends the close frame after what waits.
asio::awaitable<void> headset_to_page(tcp::socket& tcp_socket, PageSide& page) {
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
    page.close();
}

// Page frames to the headset, each with its 4-byte little-endian length. Ends on the page's
// close, the end of its stream or an error, or a failed TCP write. On its end the session stops
// delivering (page::forward queues from then on) and the TCP sending direction is shut down,
// so the headset reads the end of the stream.
asio::awaitable<void> page_to_tcp(std::shared_ptr<net::WebSocket> ws, tcp::socket& tcp_socket, PageSide& page) {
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
    bool found = false;  // the first "ip" piece names the headset
    std::optional<std::string> target;
    base::for_each_query_piece(request_target.substr(q + 1), [&](std::string_view piece) {
        if (found || piece.substr(0, 3) != "ip=") return;
        found = true;
        target = urlencoding_decode(piece.substr(3));
    });
    return target;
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

    // A page that falls behind holds what waits for it here, not in the system's buffers: at most
    // PAGE_BACKLOG_LIMIT bytes in order, then the newest level (see PageSender). The session keeps
    // taking commands while it delivers to its page.
    ws->limit_unsent(PAGE_UNSENT_LIMIT);
    auto queue = std::make_shared<net::SendQueue>(ex, PAGE_BACKLOG_LIMIT, net::Overflow::coalesce);
    const page::PageSender tx(queue);
    std::optional<page::PageSender> replaced;
    {
        auto& active = page::ACTIVE_WS();
        std::lock_guard lock(active.mutex);
        replaced = std::exchange(active.sender, tx);  // newest session wins
    }
    replaced.reset();  // the older session keeps running, without commands
    logger::write_line("[ws] session registered as ACTIVE_WS, Lovense commands will be forwarded live");

    PageSide page(ws, queue);
    co_await (headset_to_page(headset, page) && (page_to_tcp(ws, headset, page) && page.write_all()));
    page.stop_delivering();  // a session cancelled from outside delivers nothing more either
    page.tell_counts();

    // Clear the registration only if it is still ours: a newer session keeps its own.
    bool cleared = false;
    {
        auto& active = page::ACTIVE_WS();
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

}  // namespace proxy

namespace proxy::testing {
void set_quest_port(std::uint16_t port) { port_override() = port; }
}  // namespace proxy::testing
