#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

// One CORS configuration. The layer answers every OPTIONS request itself (200, empty body)
// and otherwise only adds headers; it never refuses a request.
struct CorsConfig {
    // Echo the request's Origin when this accepts it; unset = any origin, sent as "*".
    std::function<bool(std::string_view)> origin_rule;
    std::string allow_methods = "GET,POST,OPTIONS";
    std::string allow_headers = "*";  // "*" = any
    std::optional<unsigned> max_age_seconds;
};

Layer cors(CorsConfig config);

}  // namespace net
