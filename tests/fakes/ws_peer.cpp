/*
 * A WebSocket test client whose I/O runs on a shared background io_context with two threads, each
 * peer serialized on its own strand. The constructor connects and handshakes synchronously, then
 * posts the first read. Impl::read re-arms itself, pushing each message into `inbox` under `mu`
 * and notifying `cv`. Sends go through `outbox`, and write_next writes one frame at a time.
 * Test-thread calls only touch the mutex-guarded inbox and `ended`, while every stream operation
 * is posted to the strand. Handlers hold shared_ptr copies of Impl, so it outlives the WsPeer
 * until its pending operations finish.
 */
#include "fakes/ws_peer.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// The clients' own run time, apart from the server's: two threads, one strand per peer.
struct ClientRuntime {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
};

asio::io_context& client_io() {
    // Created on first use. The heap object and the detached threads are never destroyed, and the
    // work guard keeps run() from returning while idle.
    static ClientRuntime& rt = *[] {
        auto* r = new ClientRuntime();
        for (int i = 0; i < 2; ++i) std::thread([r] { r->ctx.run(); }).detach();
        return r;
    }();
    return rt.ctx;
}
}  // namespace

struct WsPeer::Impl : std::enable_shared_from_this<WsPeer::Impl> {
    // Building ws on the strand makes its completion handlers run there.
    Impl() : strand(asio::make_strand(client_io())), ws(strand) {}

    asio::strand<asio::io_context::executor_type> strand;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> inbox;
    bool ended = false;

    // Touched on the strand only.
    std::deque<std::pair<bool, std::string>> outbox;  // (binary, data)
    // True while an async_write is in flight, since the stream takes one write at a time.
    bool writing = false;
    bool paused = false;
    // Stops a second read being started; paused stops new reads but not one already pending.
    bool reading = false;

    void read() {
        if (reading || paused) return;
        reading = true;
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Any read error, a normal close included, marks the stream ended for good. The read
            // is re-armed only after a success, and read() itself declines if paused.
            self->reading = false;
            {
                std::lock_guard lk(self->mu);
                if (ec) {
                    self->ended = true;
                } else {
                    self->inbox.push_back(beast::buffers_to_string(self->buffer.data()));
                    // Emptied so the next message starts in a clean buffer.
                    self->buffer.consume(self->buffer.size());
                }
                self->cv.notify_all();
            }
            if (!ec) self->read();
        });
    }

    void write_next() {
        if (writing || outbox.empty()) return;
        writing = true;
        // The frame type is set just before each write; the strand keeps another write from
        // changing it in between.
        ws.binary(outbox.front().first);
        ws.async_write(asio::buffer(outbox.front().second),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           // The front is popped only now because async_write was reading its
                           // bytes until this point. An error discards every queued frame.
                           self->outbox.pop_front();
                           self->writing = false;
                           if (ec) {
                               self->outbox.clear();
                               return;
                           }
                           self->write_next();
                       });
    }

    void enqueue(bool binary, std::string data) {
        // The handler takes the data by move, and outbox is touched only on the strand.
        asio::post(strand, [self = shared_from_this(), binary, data = std::move(data)]() mutable {
            self->outbox.emplace_back(binary, std::move(data));
            self->write_next();
        });
    }

    bool wait_ended(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, [&] { return ended; });
    }
};

WsPeer::WsPeer(std::uint16_t port, const std::string& target, int receive_buffer, const std::string& source)
    : impl_(std::make_shared<Impl>()) {
    auto& stream = beast::get_lowest_layer(impl_->ws);
    // The socket is opened explicitly only when an option or bind must come before connect.
    if (receive_buffer > 0 || !source.empty()) stream.socket().open(tcp::v4());
    if (receive_buffer > 0) stream.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    if (!source.empty()) stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    stream.socket().set_option(tcp::no_delay(true));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
    // Clears the expiry so later async reads can wait without a time limit.
    stream.expires_never();
    // Messages up to 64 MiB are accepted.
    impl_->ws.read_message_max(64 * 1024 * 1024);
    // Posted because read() uses strand-only state.
    asio::post(impl_->strand, [impl = impl_] { impl->read(); });
}

WsPeer::~WsPeer() {
    // drop() waits up to 5 s for the read to end.
    if (!ended()) drop();
}

void WsPeer::send(const std::string& text) { impl_->enqueue(false, text); }
void WsPeer::send_binary(const std::string& data) { impl_->enqueue(true, data); }

std::optional<std::string> WsPeer::next(std::chrono::milliseconds timeout) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
    // Messages already queued are still returned after the stream ended; nullopt comes only from
    // an empty inbox.
    if (impl_->inbox.empty()) return std::nullopt;
    auto m = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
    return m;
}

nlohmann::json WsPeer::next_json(std::chrono::milliseconds timeout) {
    auto m = next(timeout);
    if (!m) throw std::runtime_error("no message arrived");
    return nlohmann::json::parse(*m);
}

bool WsPeer::quiet_for(std::chrono::milliseconds period) {
    std::unique_lock lk(impl_->mu);
    // A notify for ended does not satisfy this predicate, so a closed stream still waits out the
    // whole period.
    impl_->cv.wait_for(lk, period, [&] { return !impl_->inbox.empty(); });
    return impl_->inbox.empty();
}

std::size_t WsPeer::pending() const {
    std::lock_guard lk(impl_->mu);
    return impl_->inbox.size();
}

void WsPeer::pause_reading() {
    std::promise<void> done;
    // done is captured by reference because this call blocks on its future until the handler has
    // run.
    asio::post(impl_->strand, [impl = impl_, &done] {
        impl->paused = true;
        done.set_value();
    });
    done.get_future().wait();  // no new read starts once this returns
}

void WsPeer::resume_reading() {
    asio::post(impl_->strand, [impl = impl_] {
        impl->paused = false;
        impl->read();
    });
}

bool WsPeer::ended() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ended;
}

void WsPeer::close() {
    asio::post(impl_->strand, [impl = impl_] {
        // The handler does nothing; ended is set by the pending read's handler.
        impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code) {
            // The pending read ends with `closed` once the server answers.
        });
    });
    // If the server does not close within 5 s, the TCP connection is cut instead.
    if (!impl_->wait_ended(std::chrono::seconds(5))) drop();
}

void WsPeer::drop() {
    asio::post(impl_->strand, [impl = impl_] {
        beast::error_code ignored;
        beast::get_lowest_layer(impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
    impl_->wait_ended(std::chrono::seconds(5));
}

std::unique_ptr<WsPeer> connect_page(std::uint16_t bridge_port, const std::string& token, int receive_buffer) {
    return std::make_unique<WsPeer>(bridge_port, "/game-link?token=" + token, receive_buffer);
}

std::unique_ptr<WsPeer> connect_game(std::uint16_t port, std::optional<std::uint64_t> version, const std::string& name,
                                     const std::string& source) {
    auto game = std::make_unique<WsPeer>(port, "/", 0, source);
    // With a version, the RequestServerInfo handshake runs here, and a missing ServerInfo throws
    // before the peer is returned.
    if (version) {
        game->send_json(nlohmann::json::array(
            {{{"RequestServerInfo", {{"ClientName", name}, {"Id", 1}, {"MessageVersion", *version}}}}}));
        auto answer = game->next_json();
        if (!answer.is_array() || answer.empty() || !answer[0].contains("ServerInfo"))
            throw std::runtime_error("no ServerInfo: " + answer.dump());
    }
    return game;
}

}  // namespace fakes
