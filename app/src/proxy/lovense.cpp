#include "proxy/lovense.hpp"

namespace proxy {

#define NOT_YET(name) \
    asio::awaitable<net::Response> name(net::Request&) { co_return net::text(501, "not implemented"); }
NOT_YET(lovense_post)
NOT_YET(lovense_get_root)
NOT_YET(lovense_get_toys)
NOT_YET(lovense_path_vibrate)
NOT_YET(lovense_path_rotate)
NOT_YET(lovense_path_pump)
NOT_YET(lovense_path_stop)
NOT_YET(lovense_path_function)
NOT_YET(lovense_path_preset)
NOT_YET(lovense_poll)
#undef NOT_YET

asio::awaitable<net::Response> lovense_fallback(net::Request&) { co_return net::empty(404); }

}  // namespace proxy
