#include "proxy/watchdog.hpp"

namespace proxy {

boost::asio::awaitable<void> deadman_watchdog() { co_return; }

}  // namespace proxy
