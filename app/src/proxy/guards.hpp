#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

// Access guards of the browser bridge and its pairing answer.
namespace proxy {

// Layer, outermost on the bridge: answers only requests that name the bridge's own loopback
// listener as their host (127.0.0.1, localhost or [::1], with the listener's port), so a page
// whose name was rebound to 127.0.0.1 cannot read the bridge as its own origin. Anything else
// gets 421 and one "[host] refused" line, before the other layers see it.
net::Handler require_own_host(net::Handler next);
// Whether a host (a Host header's value or an absolute-form target's authority) names the
// bridge's own loopback listener on `port`.
bool own_host(std::string_view host, std::uint16_t port);
// Layer: sets "access-control-allow-private-network: true" on every bridge answer.
net::Handler add_pna_header(net::Handler next);
// Layer: the pairing-token check (authorization "Bearer {token}" or the query key "token").
// "/pair" and "/healthz" pass unchecked; anything else without the token gets 401.
net::Handler require_token(net::Handler next);
// The bridge's origin allow-list: eight origins compared as whole, case-sensitive texts.
bool origin_allowed(std::string_view origin);
// Percent-decoding of one query value, each byte one character (bytes 0x80..0xFF become
// U+0080..U+00FF). Nothing when a "%" is followed by two bytes that are not both hex digits.
std::optional<std::string> urlencoding_decode(std::string_view value);

// GET "/pair": the pairing token for pages whose Origin is on the allow-list, else 403.
asio::awaitable<net::Response> pair(net::Request& req);

// The comparison behind the token check: false for different lengths; otherwise every byte
// pair is read and the differences are combined before deciding, so the time taken does not
// depend on where the texts differ. byte_at(i) yields the pair at position i.
template <class ByteAt>
bool equal_every_byte(std::size_t length, ByteAt&& byte_at) {
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto [a, b] = byte_at(i);
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a) ^ static_cast<unsigned char>(b)));
    }
    return diff == 0;
}

// The token check's comparison of a given text with the pairing token, by equal_every_byte.
bool token_equals(std::string_view given, std::string_view token);

}  // namespace proxy
