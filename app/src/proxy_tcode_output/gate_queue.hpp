#pragma once
#include <boost/asio/awaitable.hpp>

namespace asio = boost::asio;

// Admission to the blocking pool for work that takes SERIAL_GATE (listings, connects,
// disconnects). Such work holds the gate for seconds; were each request to wait for the gate
// on a pool thread, a few of them would fill the pool and the writes, which need a pool
// thread but never the gate, would queue behind them. So requests queue here, without a
// thread, in arrival order, and at most one gate job is on the pool at a time. The gate
// itself is still taken inside the job, as everywhere else.
namespace proxy_tcode_output {

class GateTurn {
public:
    GateTurn() = default;
    GateTurn(GateTurn&& o) noexcept : held_(o.held_) { o.held_ = false; }
    GateTurn& operator=(GateTurn&&) = delete;
    ~GateTurn();

private:
    friend asio::awaitable<GateTurn> wait_gate_turn();
    bool held_ = false;
};

// Waits (without a thread) until no other admitted gate job runs; the turn passes on when the
// returned object goes.
asio::awaitable<GateTurn> wait_gate_turn();

}  // namespace proxy_tcode_output
