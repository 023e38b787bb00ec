#include "proxy/request_log.hpp"

namespace proxy {

net::Handler log_request_middleware(net::Handler next) { return next; }

}  // namespace proxy
