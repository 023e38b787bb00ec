#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http.hpp"

// The request log of both HTTP listeners.
namespace proxy {

net::Handler log_request_middleware(net::Handler next);

// The quoted, shortened form of a request body: at most max_bytes, read as lossy UTF-8, line
// feeds written as \n, with "…[+N B]" for what was left out; the empty text for an empty body.
std::string body_snippet(std::string_view body, std::size_t max_bytes);

}  // namespace proxy
