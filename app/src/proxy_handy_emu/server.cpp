#include "proxy_handy_emu/server.hpp"

namespace proxy_handy_emu {

boost::asio::awaitable<std::optional<std::string>> enable(std::uint16_t) { co_return std::string("not available"); }
boost::asio::awaitable<void> disable() { co_return; }
boost::asio::awaitable<void> force_stop() { co_return; }

}  // namespace proxy_handy_emu
