#include "proxy_tcode_output/handlers.hpp"

namespace proxy_tcode_output {

#define NOT_YET(name) \
    asio::awaitable<net::Response> name(net::Request&) { co_return net::text(501, "not implemented"); }
NOT_YET(list_ports)
NOT_YET(connect_port)
NOT_YET(disconnect_port)
NOT_YET(write_port)
NOT_YET(write_port_query)
#undef NOT_YET

}  // namespace proxy_tcode_output
