// The request log's redaction of request targets.
#include "fuzz_support.hpp"
#include "proxy/request_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const std::string once = proxy::redact_uri(input);
    // Redaction is stable: a redacted target stays as it is.
    fuzz::check(proxy::redact_uri(once) == once);
    return 0;
}
