#include "proxy_tcode/server.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"
#include "logger.hpp"
#include "net/endpoint.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/text.hpp"
#include "proxy_buttplug/link.hpp"

namespace proxy_tcode {

using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Hooks {
    std::mutex mutex;
    std::shared_ptr<const std::function<void(nlohmann::json)>> sink;
    std::shared_ptr<const std::function<void()>> tick_observer;
};

Hooks& hooks() {
    static Hooks& h = *new Hooks();  // lives until the process ends, never destroyed
    return h;
}

void send_to_page(nlohmann::json message) {
    std::shared_ptr<const std::function<void(nlohmann::json)>> sink;
    {
        std::lock_guard lk(hooks().mutex);
        sink = hooks().sink;
    }
    if (sink)
        (*sink)(std::move(message));
    else
        proxy_buttplug::forward_to_browser(std::move(message));
}

void notify_tick() {
    std::shared_ptr<const std::function<void()>> observer;
    {
        std::lock_guard lk(hooks().mutex);
        observer = hooks().tick_observer;
    }
    if (observer) (*observer)();
}

// Sends the stop and drops every client's pending values in one hold of the lock. The
// coalescer hands its values over under the same lock, so a tick's values either reach the
// sink before the stop (where the link's stop drops those still waiting) or were never taken:
// no value stored before a stop reaches the page after it. The sink never waits, so the hold
// stays short.
void stop_all_axes() {
    auto& s = STATE();
    std::lock_guard lk(s.mutex);
    send_to_page(stop_message());
    s.state.pending.clear();
}

asio::awaitable<void> close_here(std::shared_ptr<tcp::acceptor> listener) {
    boost::system::error_code ignored;
    listener->close(ignored);
    co_return;
}

// Closes the listener on the accept task's own strand, where the task touches it, and returns
// once it is closed, so that the port is free again for the next start.
asio::awaitable<void> close_listener(AcceptTask accept) {
    auto ex = accept.listener->get_executor();
    co_await asio::co_spawn(ex, close_here(std::move(accept.listener)), asio::use_awaitable);
}

void stop_coalescer(const CoalescerTask& coalescer) {
    asio::post(coalescer.timer->get_executor(), [t = coalescer.timer] { t->cancel(); });
}

asio::awaitable<void> stop_server() {
    std::optional<AcceptTask> accept;
    std::optional<CoalescerTask> coalescer;
    {
        auto& s = STATE();
        std::lock_guard lk(s.mutex);
        s.state.running = false;
        s.state.pending.clear();
        accept = std::exchange(s.state.accept_task, std::nullopt);
        coalescer = std::exchange(s.state.coalescer_task, std::nullopt);
    }
    if (coalescer) stop_coalescer(*coalescer);
    if (accept) co_await close_listener(std::move(*accept));
    logger::write_line("[tcode] server stopped");
    send_to_page(stop_message());
}

}  // namespace

SharedTCodeState& STATE() {
    static SharedTCodeState& s = *new SharedTCodeState();  // lives until the process ends, never destroyed
    return s;
}

asio::awaitable<std::optional<std::string>> enable(std::uint16_t port) {
    {
        auto& s = STATE();
        std::lock_guard lk(s.mutex);
        if (s.state.running && s.state.port == port) co_return std::nullopt;
    }
    co_await stop_server();

    const std::string address = config::lan_mode() ? "0.0.0.0" : "127.0.0.1";
    auto bound = net::bind_tcp(address, port);
    if (auto* err = std::get_if<std::string>(&bound)) {
        logger::write_line("[tcode] bind :" + std::to_string(port) + " failed: " + *err);
        co_return "port_in_use: " + *err;
    }
    logger::write_line("[tcode] server listening on " + address + ":" + std::to_string(port));

    // The listener lives on the accept task's strand: accepts and the close both run there.
    auto strand = net::new_strand();
    auto& acceptor = std::get<tcp::acceptor>(bound);
    boost::system::error_code ignored;
    const std::uint16_t local_port = acceptor.local_endpoint(ignored).port();
    const auto protocol = acceptor.local_endpoint(ignored).protocol();
    auto listener = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());

    std::optional<AcceptTask> raced_accept;
    std::optional<CoalescerTask> raced_coalescer;
    {
        // The state is stored before either task can look at it: the coalescer's first tick
        // comes at once and ends the task when it finds the server not running.
        auto& s = STATE();
        std::lock_guard lk(s.mutex);
        // Two links may switch the server at the same moment; the start stored last wins and
        // the other one's tasks are stopped below rather than left running unreferenced.
        raced_accept = std::exchange(s.state.accept_task, std::nullopt);
        raced_coalescer = std::exchange(s.state.coalescer_task, std::nullopt);
        const std::uint64_t run = ++s.state.run;
        s.state.accept_task = AcceptTask{listener, local_port};
        asio::co_spawn(strand, accept_loop(listener), asio::detached);
        auto coalescer_strand = net::new_strand();
        auto timer = std::make_shared<asio::steady_timer>(coalescer_strand);
        s.state.coalescer_task = CoalescerTask{timer};
        asio::co_spawn(coalescer_strand, coalescer_tick(run, timer), asio::detached);
        s.state.port = port;
        s.state.running = true;
    }
    if (raced_coalescer) stop_coalescer(*raced_coalescer);
    if (raced_accept) co_await close_listener(std::move(*raced_accept));
    co_return std::nullopt;
}

asio::awaitable<void> disable() { co_await stop_server(); }

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener) {
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    // Failure policy: a failed accept (out of descriptors, a connection reset before it was
    // taken) is logged and accepting goes on after a short pause, so that a lasting failure
    // cannot spin; the close of the listener by a stop ends the task quietly.
    for (;;) {
        auto [ec, accepted] = co_await listener->async_accept(net::new_strand(), tuple_awaitable);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener->is_open()) co_return;
        if (ec) {
            logger::write_line("[tcode] accept error: " + net::os_error_text(ec));
            backoff.expires_after(std::chrono::milliseconds(50));
            auto [wec] = co_await backoff.async_wait(tuple_awaitable);
            if (wec == asio::error::operation_aborted) co_return;
            continue;
        }
        tcp::socket socket(std::move(accepted));
        net::set_nodelay(socket);
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        logger::write_line("[tcode] client connected from " + net::format_endpoint(peer));
        auto ex = socket.get_executor();
        asio::co_spawn(ex, handle_client(std::move(socket)), asio::detached);  // not kept: clients outlive a stop
    }
}

asio::awaitable<void> handle_client(tcp::socket socket) {
    LineBuffer buffer;
    std::array<char, 1024> chunk;
    // Failure policy: nothing a client sends is answered or logged; unusable lines and tokens
    // are dropped. The end of the connection, or a failed read (logged), ends the task.
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (ec) {
            if (ec != asio::error::eof) logger::write_line("[tcode] read error: " + net::os_error_text(ec));
            break;
        }
        buffer.append(std::string_view(chunk.data(), n));
        for (const auto& line : drain_lines(buffer)) {
            if (!net::valid_utf8(line)) continue;
            for (auto token : split_tokens(line)) process_token(token);
        }
    }
    logger::write_line("[tcode] client disconnected, emitting StopAllDevices to browser");
    stop_all_axes();  // every client's values, not only this one's
    boost::system::error_code ignored;
    socket.close(ignored);
}

void process_token(std::string_view token) {
    auto parsed = parse_token(token);
    if (std::holds_alternative<StopAll>(parsed)) {
        stop_all_axes();
    } else if (auto* v = std::get_if<AxisValue>(&parsed)) {
        auto& s = STATE();
        std::lock_guard lk(s.mutex);
        s.state.pending[v->axis] = v->value;
    }
}

asio::awaitable<void> coalescer_tick(std::uint64_t run, std::shared_ptr<asio::steady_timer> timer) {
    // Ticks on a fixed schedule: the first at once, late ones made up at once one after another.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer->expires_at(next);
        auto [ec] = co_await timer->async_wait(tuple_awaitable);
        if (ec == asio::error::operation_aborted) co_return;  // stopped
        next += testing::TICK;
        notify_tick();
        // The values are handed to the sink in the same hold of the lock that takes them (see
        // stop_all_axes); the sink never waits. On the browser link each waits as its axis's
        // newest value, so a page that reads slowly gets fewer values, never a backlog.
        {
            auto& s = STATE();
            std::lock_guard lk(s.mutex);
            if (!s.state.running || s.state.run != run) co_return;
            for (const auto& [axis, value] : s.state.pending) send_to_page(axis_message(axis, value));
            s.state.pending.clear();
        }
    }
}

namespace testing {

void set_sink(std::function<void(nlohmann::json)> sink) {
    std::lock_guard lk(hooks().mutex);
    hooks().sink = sink ? std::make_shared<const std::function<void(nlohmann::json)>>(std::move(sink)) : nullptr;
}

void set_tick_observer(std::function<void()> observer) {
    std::lock_guard lk(hooks().mutex);
    hooks().tick_observer = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
}

std::optional<std::uint16_t> bound_port() {
    auto& s = STATE();
    std::lock_guard lk(s.mutex);
    if (!s.state.accept_task) return std::nullopt;
    return s.state.accept_task->local_port;
}

}  // namespace testing

}  // namespace proxy_tcode
