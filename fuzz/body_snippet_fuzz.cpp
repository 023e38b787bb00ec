// The request log's shortened, quoted body text.
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "proxy/request_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t max = data[0];  // 0..255: the cut falls anywhere, also inside a sequence
    const auto body = fuzz::text(data + 1, size - 1);
    const std::string snippet = proxy::body_snippet(body, max);
    fuzz::check(base::valid_utf8(snippet));
    if (body.empty()) fuzz::check(snippet.empty());
    return 0;
}
