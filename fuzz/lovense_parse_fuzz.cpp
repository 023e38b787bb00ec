// The Lovense emulator's readers: the query of a GET command ("v"/"V") and a game-mode
// action list such as "Vibrate:10,Rotate:5".
#include "fuzz_support.hpp"
#include "proxy/lovense.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto query = proxy::query_map(input);
    const std::int64_t level = proxy::parse_v(query);
    (void)proxy::lovense_scale(level);
    const auto [hit, intensity] = proxy::parse_game_mode_action(input);
    if (!hit) fuzz::check(intensity == 0);
    (void)proxy::lovense_scale(intensity);
    return 0;
}
