// Percent-decoding of query values: bytes read as U+0000..U+00FF, so the result is always UTF-8
// and at most twice as long as the input.
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "proxy/guards.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    auto decoded = proxy::urlencoding_decode(input);
    if (decoded) {
        fuzz::check(decoded->size() <= 2 * size);
        fuzz::check(base::valid_utf8(*decoded));
    }
    return 0;
}
