#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "net/http.hpp"

namespace net {

// Largest JSON request body a handler reads.
inline constexpr std::size_t JSON_BODY_LIMIT = 2 * 1024 * 1024;

// Reads req's body as JSON: 415 without a JSON content type, 413 above JSON_BODY_LIMIT,
// 400 for malformed JSON (read_json_text's rules: nesting within JSON_NESTING_LIMIT, nothing
// after the value). The caller checks the shape and answers unprocessable() when it does not fit
// its record; `options` are those of read_json_text (a watch, the repeated keys listed).
std::variant<nlohmann::json, Response> read_json(const Request& req, const base::JsonReadOptions& options = {});

// 422 for a JSON body that does not fit the handler's record.
Response unprocessable(std::string_view detail);

// application/x-www-form-urlencoded pairs of a query ('+' is a blank, %XX decoded,
// invalid UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// 400 "Failed to deserialize query string: {}" for a query that does not fit the handler's record.
Response query_rejection(std::string_view detail);

}  // namespace net
