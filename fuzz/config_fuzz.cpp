// The configuration file reader; whatever it accepts writes back to a text it reads the same.
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cfg = config::from_file_text(fuzz::text(data, size));
    if (!cfg) return 0;
    const std::string written = config::to_file_text(*cfg);
    auto again = config::from_file_text(written);
    fuzz::check(again.has_value() && *again == *cfg);
    return 0;
}
