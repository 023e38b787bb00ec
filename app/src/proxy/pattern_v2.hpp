#pragma once
#include <boost/asio/awaitable.hpp>

namespace proxy {

// The PatternV2 ticker task.
boost::asio::awaitable<void> pattern_v2_tick();

}  // namespace proxy
