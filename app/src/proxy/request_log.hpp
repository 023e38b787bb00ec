#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "net/http.hpp"

// The request log of both HTTP listeners.
namespace proxy {

// Layer: writes "[req] {method} {uri} from {peer}{ua}{body}" when a request arrives and
// "[req] {method} {uri} -> {status}" when its answer is ready; quiet paths write nothing.
net::Handler log_request_middleware(net::Handler next);

// The request target as it is logged: every query piece that begins with "token=" becomes
// "token=REDACTED"; nothing is decoded.
std::string redact_uri(std::string_view target);

// The quoted, shortened form of a body: its first `max` bytes as lossy UTF-8 with line feeds
// written as \n, followed by "…[+{n}B]" when n bytes were left out. An empty body gives "".
std::string body_snippet(std::string_view body, std::size_t max);

}  // namespace proxy
