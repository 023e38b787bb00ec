#include "proxy_tcode/server.hpp"

namespace proxy_tcode {

boost::asio::awaitable<std::optional<std::string>> enable(std::uint16_t) { co_return std::string("not available"); }
boost::asio::awaitable<void> disable() { co_return; }

}  // namespace proxy_tcode
