#include "proxy_tcode/server.hpp"

#include <array>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/switched_server.hpp"
#include "page/sink.hpp"

namespace proxy_tcode {

using tcp = asio::ip::tcp;

namespace {

using net::tuple_awaitable;

struct Hooks {
    std::mutex mutex;
    std::shared_ptr<const std::function<void()>> tick_observer;
};

Hooks& hooks() {
    static Hooks& h = *new Hooks();  // lives until the process ends, never destroyed
    return h;
}

void send_to_page(nlohmann::json message) { page::forward_to_browser(std::move(message)); }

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

// Each accepted client runs as a task of its own, not kept: clients outlive a stop.
void accept_client(tcp::socket socket, net::ConnectionSlot slot) {
    net::set_nodelay(socket);
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    logger::write_line("[tcode] client connected from " + net::format_endpoint(peer));
    auto ex = socket.get_executor();
    net::spawn(ex, net::holding(std::move(slot), handle_client(std::move(socket))),
               net::log_failure("[tcode] client task failed: "));
}

// The server: a stop closes the listener and ends the coalescer before it logs, and logs even
// when nothing ran.
net::SwitchedServer& server() {
    static net::SwitchedServer& s = *new net::SwitchedServer({
        .area = "[tcode]",
        .address = [] { return asio::ip::make_address(config::lan_mode() ? "0.0.0.0" : "127.0.0.1"); },
        .accept = accept_client,
        .started =
            [](net::Listener& listener, const net::Listener::Turn& turn, std::uint64_t run, std::uint16_t port) {
                {
                    auto& st = STATE();
                    std::lock_guard lk(st.mutex);
                    st.state.port = port;
                    st.state.running = true;
                }
                listener.attach(turn, coalescer_tick(run), "[tcode] coalescer failed: ");
            },
        .stopping =
            [] {
                auto& st = STATE();
                std::lock_guard lk(st.mutex);
                st.state.running = false;
                st.state.pending.clear();
            },
        .stopped =
            [](bool) {
                logger::write_line("[tcode] server stopped");
                send_to_page(stop_message());
            },
    });  // never destroyed
    return s;
}

}  // namespace

SharedTCodeState& STATE() {
    static SharedTCodeState& s = *new SharedTCodeState();  // lives until the process ends, never destroyed
    return s;
}

asio::awaitable<std::optional<std::string>> enable(std::uint16_t port) { co_return co_await server().enable(port); }

asio::awaitable<void> disable() { co_await server().disable(); }

asio::awaitable<void> handle_client(tcp::socket socket) {
    // Counted while the task runs, to its very end (its stop to the page included).
    struct Counted {
        Counted() { change(+1); }
        ~Counted() { change(-1); }
        static void change(int by) {
            auto& s = STATE();
            std::lock_guard lk(s.mutex);
            s.state.clients += static_cast<std::size_t>(by);
        }
    } counted;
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
            if (!base::valid_utf8(line)) continue;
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

asio::awaitable<void> coalescer_tick(std::uint64_t run) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks on a fixed schedule: the first at once, late ones made up at once one after another.
    // The stop aborts the task; a tick that finds its run over ends it too.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(tuple_awaitable);
        if (ec == asio::error::operation_aborted) co_return;  // stopped
        next += COALESCER_TICK;
        notify_tick();
        if (!server().current(run)) co_return;
        // The values are handed to the sink in the same hold of the lock that takes them (see
        // stop_all_axes); the sink never waits. On the browser link each waits as its axis's
        // newest value, so a page that reads slowly gets fewer values, never a backlog.
        {
            auto& s = STATE();
            std::lock_guard lk(s.mutex);
            for (const auto& [axis, value] : s.state.pending) send_to_page(axis_message(axis, value));
            s.state.pending.clear();
        }
    }
}

namespace testing {

void set_tick_observer(std::function<void()> observer) {
    std::lock_guard lk(hooks().mutex);
    hooks().tick_observer = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
}

std::optional<std::uint16_t> bound_port() { return server().local_port(); }

}  // namespace testing

}  // namespace proxy_tcode
