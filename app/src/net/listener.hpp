#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/channel.hpp"
#include "net/connections.hpp"
#include "net/task.hpp"

namespace asio = boost::asio;

namespace net {

// Takes one accepted connection; the socket already runs on a strand of its own. The slot holds
// the connection's place among its listener's live connections: keep it until the connection ends.
using OnAccept = std::function<void(asio::ip::tcp::socket, ConnectionSlot)>;

// The accept loop of every listener. Accepts until the acceptor is closed, which ends the loop
// quietly; every access to the acceptor must run on this loop's executor.
// Failure policy: a failed accept (out of descriptors, a connection reset before it was taken)
// ends nothing. The loop pauses 50 ms, so a lasting failure cannot spin, and accepts again. The
// first failure writes "{area} accept error: {text}"; while failures go on, at most one line a
// second, "{area} accept error: {text} ({n} more suppressed)"; the first connection accepted after
// an error line writes "{area} accepting again ({n} more accept errors suppressed)".
// Every connection is admitted by `registry` first: one past the listener's bounds is closed at
// once. The first refusal writes "{area} refused a connection from {peer}: {reason}"; while
// refusals go on, at most one line a second, with "({n} more refused)".
asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::string area,
                                  OnAccept on_accept, std::shared_ptr<ConnectionRegistry> registry);

// The life of one server's listener that the page switches on and off: its starts and stops take
// turns, a run serves one bound listener through the shared accept loop together with the tasks
// attached to it, and a stop ends them all before it returns, so the port is free again and no
// task of an old run acts any more. Runs are numbered; a task checks `current` with its run.
class Listener {
public:
    // Held for the whole of one start or stop; the next one waits. Not re-entrant.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class Listener;
        explicit Turn(Listener* owner) : owner_(owner) {}
        Listener* owner_;
    };

    // `area` is the server's log prefix, "[tcode]": its accept lines and task failure lines use it.
    // `limits` bound its live connections, across runs.
    Listener(std::string area, ConnectionLimits limits);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits until no other start or stop of this listener runs.
    asio::awaitable<Turn> turn();

    // A run serves the port as requested (0 included).
    bool running_on(const Turn&, std::uint16_t port) const;
    // Binds address:port for the next run. On failure the bind's error text
    // ("{description} (os error {n})"), and nothing changes.
    std::optional<std::string> bind(const Turn&, const asio::ip::address& address, std::uint16_t port);
    // Starts a run on the bound listener: the accept loop hands each connection to on_accept.
    // Returns the run's number.
    std::uint64_t serve(const Turn&, OnAccept on_accept);
    // Starts a task that belongs to the current run, on a strand of its own; the stop aborts it and
    // waits for its end. A failure writes `failure_line` and the exception's text.
    void attach(const Turn&, asio::awaitable<void> task, std::string failure_line);
    // Ends the run: closes the listener on the accept loop's strand, aborts the run's tasks and
    // waits until all of them have ended. False when nothing ran.
    asio::awaitable<bool> stop(const Turn&);

    // Any time, from any thread:
    // True while `run` is the run being served.
    bool current(std::uint64_t run) const;
    // The port the running listener holds (the system's choice for port 0), or nothing.
    std::optional<std::uint16_t> local_port() const;
    // Its live connections, of this run and of earlier ones.
    const ConnectionRegistry& connections() const { return *registry_; }

private:
    struct Waiter;
    asio::awaitable<void> wait_turn();
    void release();

    const std::string area_;
    const asio::any_io_executor gate_strand_;
    const std::shared_ptr<ConnectionRegistry> registry_;  // where turns are waited for and a stop waits for its tasks

    mutable std::mutex mutex_;  // guards everything below; short holds only
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;  // bound, and served while current_ != 0
    asio::any_io_executor loop_strand_;                  // the acceptor's and the accept loop's
    std::uint16_t port_ = 0;                             // as requested
    std::uint16_t local_port_ = 0;
    std::uint64_t runs_ = 0;
    std::uint64_t current_ = 0;  // 0 while stopped
    std::vector<Task> tasks_;
    // Each task of the run holds a sender until it has ended; the channel closes with the last.
    std::optional<Sender<bool>> run_alive_;
    std::optional<Receiver<bool>> run_ended_;
};

}  // namespace net
