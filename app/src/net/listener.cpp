#include "net/listener.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/runtime.hpp"
#include "net/socket.hpp"

namespace net {

using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};
constexpr std::chrono::seconds ACCEPT_LOG_PERIOD{1};

// The accept error lines of one loop: the first failure as it is, then at most one line a period
// with the number of failures left out since the line before.
class AcceptErrors {
public:
    explicit AcceptErrors(const std::string& area) : area_(area) {}

    void failed(const boost::system::error_code& ec) {
        const auto now = std::chrono::steady_clock::now();
        if (last_line_ && now - *last_line_ < ACCEPT_LOG_PERIOD) {
            ++suppressed_;
            return;
        }
        std::string line = area_ + " accept error: " + os_error_text(ec);
        if (suppressed_ != 0) line += " (" + std::to_string(suppressed_) + " more suppressed)";
        logger::write_line(line);
        last_line_ = now;
        suppressed_ = 0;
        recovery_owed_ = true;
    }

    void accepted() {
        // One recovery line per error line at most, so failures that alternate with successes
        // stay within the same bound; failures suppressed after it go into the next error line.
        if (!recovery_owed_) return;
        logger::write_line(area_ + " accepting again (" + std::to_string(suppressed_) +
                           " more accept errors suppressed)");
        last_line_ = std::chrono::steady_clock::now();
        suppressed_ = 0;
        recovery_owed_ = false;
    }

private:
    const std::string& area_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::uint64_t suppressed_ = 0;
    bool recovery_owed_ = false;
};

// The refusal lines of one loop: the first refusal, then at most one line a period with the
// number of refusals since the line before. A flood of connections cannot flood the log.
class Refusals {
public:
    explicit Refusals(const std::string& area) : area_(area) {}

    void refused(const tcp::endpoint& peer, const char* reason) {
        const auto now = std::chrono::steady_clock::now();
        ++unlogged_;
        if (last_line_ && now - *last_line_ < ACCEPT_LOG_PERIOD) return;
        std::string line = area_ + " refused a connection from " + format_endpoint(peer) + ": " + reason;
        if (unlogged_ > 1) line += " (" + std::to_string(unlogged_ - 1) + " more refused)";
        logger::write_line(line);
        last_line_ = now;
        unlogged_ = 0;
    }

private:
    const std::string& area_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::uint64_t unlogged_ = 0;
};

asio::awaitable<void> close_acceptor(std::shared_ptr<tcp::acceptor> acceptor) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    co_return;
}

// Ends when every sender of the channel is gone: every task of the run has ended.
asio::awaitable<void> until_closed(Receiver<bool> ended) {
    for (;;) {
        // Not in the loop's condition: gcc 12 miscompiles a co_await there.
        auto value = co_await ended.recv();
        if (!value) co_return;
    }
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string area, OnAccept on_accept,
                                  std::shared_ptr<ConnectionRegistry> registry) {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::steady_timer pause(here);
    AcceptErrors errors(area);
    Refusals refusals(area);
    for (;;) {
        auto [ec, socket] =
            co_await acceptor->async_accept(asio::any_io_executor(connection_strand(here)), tuple_awaitable);
        // The close of the listener (a stop) ends the loop quietly.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor->is_open())
            co_return;
        if (ec) {
            errors.failed(ec);
            pause.expires_after(ACCEPT_PAUSE);
            auto [wait_error] = co_await pause.async_wait(tuple_awaitable);
            if (wait_error == asio::error::operation_aborted) co_return;  // the task was aborted
            continue;
        }
        errors.accepted();
        boost::system::error_code peer_error;
        const tcp::endpoint peer = socket.remote_endpoint(peer_error);
        auto admission = registry->admit(peer.address(), socket.native_handle());
        if (!admission.slot) {
            // Closed at once: the peer sees its connection end, and the descriptor is free again.
            boost::system::error_code ignored;
            socket.close(ignored);
            refusals.refused(peer, admission.refused);
            continue;
        }
        on_accept(std::move(socket), std::move(*admission.slot));
    }
}

struct Listener::Waiter {
    Sender<bool> wake;
};

Listener::Turn::~Turn() {
    if (owner_) owner_->release();
}

Listener::Listener(std::string area, ConnectionLimits limits)
    : area_(std::move(area)), gate_strand_(new_strand()), registry_(std::make_shared<ConnectionRegistry>(limits)) {}

asio::awaitable<Listener::Turn> Listener::turn() {
    bool free = false;
    {
        std::lock_guard lock(mutex_);
        if (!held_) free = held_ = true;
    }
    // Otherwise waited for on the listener's own strand, where the waiter's channel lives,
    // whatever the caller's executor is.
    if (!free) co_await asio::co_spawn(gate_strand_, wait_turn(), asio::use_awaitable);
    co_return Turn(this);
}

asio::awaitable<void> Listener::wait_turn() {
    std::shared_ptr<Waiter> me;
    std::optional<Receiver<bool>> wake;
    {
        std::lock_guard lock(mutex_);
        if (!held_) {
            held_ = true;
        } else {
            auto [tx, rx] = make_channel<bool>(gate_strand_);
            me = std::make_shared<Waiter>(Waiter{std::move(tx)});
            waiters_.push_back(me);
            wake.emplace(std::move(rx));
        }
    }
    if (!me) co_return;
    const auto granted = co_await wake->recv();
    if (granted) co_return;
    // The wait was cancelled: leave the queue, or hand on a turn that came meanwhile.
    bool handed_over = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), me);
        if (it != waiters_.end())
            waiters_.erase(it);
        else
            handed_over = true;
    }
    if (handed_over) release();
    throw boost::system::system_error(asio::error::operation_aborted);
}

void Listener::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->wake.send(true);  // the turn passes straight on; held_ stays set
}

bool Listener::running_on(const Turn&, std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return current_ != 0 && port_ == port;
}

std::optional<std::string> Listener::bind(const Turn&, const asio::ip::address& address, std::uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        if (acceptor_) throw std::logic_error("listener bound twice without a stop");
    }
    auto bound = bind_tcp(address, port);
    if (auto* error = std::get_if<std::string>(&bound)) return *error;
    auto& plain = std::get<tcp::acceptor>(bound);
    boost::system::error_code ec;
    const auto local = plain.local_endpoint(ec);
    // The listener lives on the accept loop's strand, on the home loop: accepts and the close both
    // run there.
    asio::any_io_executor strand = home_strand();
    auto acceptor = std::make_shared<tcp::acceptor>(strand, local.protocol(), plain.release());
    std::lock_guard lock(mutex_);
    acceptor_ = std::move(acceptor);
    loop_strand_ = std::move(strand);
    port_ = port;
    local_port_ = local.port();
    return std::nullopt;
}

std::uint64_t Listener::serve(const Turn&, OnAccept on_accept) {
    std::shared_ptr<tcp::acceptor> acceptor;
    asio::any_io_executor strand;
    std::optional<Sender<bool>> alive;
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        if (!acceptor_ || current_ != 0) throw std::logic_error("listener served without a bind");
        run = current_ = ++runs_;
        auto [tx, rx] = make_channel<bool>(gate_strand_);
        run_alive_ = tx;
        run_ended_.emplace(std::move(rx));
        alive = std::move(tx);
        acceptor = acceptor_;
        strand = loop_strand_;
    }
    auto on_exit = [line = area_ + " accept task failed: ", alive = std::move(*alive)](std::exception_ptr e) {
        if (e) logger::write_line(line + failure_text(e));
    };
    Task task =
        spawn(strand, accept_loop(std::move(acceptor), area_, std::move(on_accept), registry_), std::move(on_exit));
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    return run;
}

void Listener::attach(const Turn&, asio::awaitable<void> task, std::string failure_line) {
    std::optional<Sender<bool>> alive;
    {
        std::lock_guard lock(mutex_);
        if (current_ == 0) throw std::logic_error("task attached to no run");
        alive = run_alive_;
    }
    auto on_exit = [line = std::move(failure_line), alive = std::move(*alive)](std::exception_ptr e) {
        if (e) logger::write_line(line + failure_text(e));
    };
    Task started = spawn(new_strand(), std::move(task), std::move(on_exit));
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(started));
}

asio::awaitable<bool> Listener::stop(const Turn&) {
    std::shared_ptr<tcp::acceptor> acceptor;
    asio::any_io_executor strand;
    std::vector<Task> tasks;
    std::optional<Receiver<bool>> ended;
    {
        std::lock_guard lock(mutex_);
        acceptor = std::move(acceptor_);
        acceptor_.reset();
        strand = loop_strand_;
        tasks.swap(tasks_);
        run_alive_.reset();
        ended = std::move(run_ended_);
        run_ended_.reset();
        current_ = 0;  // from here on no task of the run acts for it
        local_port_ = 0;
    }
    if (!acceptor) co_return false;
    // Closed where the accept loop touches it; the pending accept ends with operation_aborted.
    co_await asio::co_spawn(strand, close_acceptor(std::move(acceptor)), asio::use_awaitable);
    for (const auto& task : tasks) task.abort();
    if (ended) co_await asio::co_spawn(gate_strand_, until_closed(std::move(*ended)), asio::use_awaitable);
    co_return true;
}

bool Listener::current(std::uint64_t run) const {
    std::lock_guard lock(mutex_);
    return run != 0 && current_ == run;
}

std::optional<std::uint16_t> Listener::local_port() const {
    std::lock_guard lock(mutex_);
    if (current_ == 0) return std::nullopt;
    return local_port_;
}

}  // namespace net
