// The update check's release manifest reader and version parser.
#include "fuzz_support.hpp"
#include "updater/updater.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    std::string error;
    auto manifest = updater::parse_manifest(input, error);
    // A failed parse must leave an error text. A successful parse is not checked any further.
    if (!manifest) fuzz::check(!error.empty());
    (void)updater::parse_version(input);
    return 0;
}
