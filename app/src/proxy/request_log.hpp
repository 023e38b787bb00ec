#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http.hpp"

// The request log of both HTTP listeners.
namespace proxy {

net::Handler log_request_middleware(net::Handler next);

}  // namespace proxy
