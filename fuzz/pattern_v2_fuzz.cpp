// The PatternV2 keyframe reader on a "Setup" body, and the level worked out from what it read.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "proxy/pattern_v2.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    // Parsing does not throw, and invalid JSON is skipped.
    auto body = nlohmann::json::parse(input, nullptr, false);
    if (body.is_discarded()) return 0;
    const auto actions = proxy::read_keyframes(body, input);
    // The level must stay within 0..100 before the first keyframe, at zero, and at both int64
    // extremes.
    for (std::int64_t t : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{500}, INT64_MAX, INT64_MIN}) {
        const std::int64_t level = proxy::pattern_level(actions, t);
        fuzz::check(level >= 0 && level <= 100);
    }
    for (const auto& a : actions) {
        // Each keyframe's own timestamp is probed, which hits the exact boundaries between
        // keyframes.
        const std::int64_t level = proxy::pattern_level(actions, a.ts);
        fuzz::check(level >= 0 && level <= 100);
    }
    return 0;
}
