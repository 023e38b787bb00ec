#include "proxy/pattern_v2.hpp"

namespace proxy {

boost::asio::awaitable<void> pattern_v2_tick() { co_return; }

}  // namespace proxy
