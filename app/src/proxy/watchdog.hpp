#pragma once
#include <boost/asio/awaitable.hpp>

namespace proxy {

// The dead-man watchdog task.
boost::asio::awaitable<void> deadman_watchdog();

}  // namespace proxy
