#include "proxy_buttplug/link.hpp"

namespace proxy_buttplug {

boost::asio::awaitable<void> handle_game_link_browser_ws(std::shared_ptr<net::WebSocket>) { co_return; }
void forward_to_browser(nlohmann::json) {}

}  // namespace proxy_buttplug
