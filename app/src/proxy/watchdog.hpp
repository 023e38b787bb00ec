#pragma once
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace proxy {

// The dead-man watchdog task: every 15 s (the first check at once) asks the governor whether a
// toy was left running; on a trip stops the Lovense toy and then any Handy motion.
boost::asio::awaitable<void> deadman_watchdog();

// The stop that a trip sends: Lovense level 0 first, then the Handy emulator's stop. The trip's
// line says what became of the Lovense stop: written when it reached the live page or went to
// "/lovense-poll", or, when the page has not read it a second later, that it waits for the page
// (and again once its fate is known).
boost::asio::awaitable<void> deadman_stop();

}  // namespace proxy

// Internal: exposed for tests only. Set before the watchdog starts.
namespace proxy::testing {
void set_watchdog_period(std::chrono::milliseconds period);
}  // namespace proxy::testing
