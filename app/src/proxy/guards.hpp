#pragma once
#include <string>
#include <string_view>

#include "net/http.hpp"

// Access guards of the browser bridge and its pairing answer.
namespace proxy {

// Layer: adds "access-control-allow-private-network: true" to every bridge answer.
net::Handler add_pna_header(net::Handler next);
// Layer: the pairing-token check (Bearer header or query key "token").
net::Handler require_token(net::Handler next);
// The bridge's origin allow-list.
bool origin_allowed(std::string_view origin);
// Percent-decoding of one query value, each byte one character.
std::string urlencoding_decode(std::string_view value);

// GET "/pair"
asio::awaitable<net::Response> pair(net::Request& req);

}  // namespace proxy
