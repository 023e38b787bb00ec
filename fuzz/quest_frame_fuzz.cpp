// The headset's byte stream as the Quest relay reads it: 4-byte little-endian lengths, each
// followed by its frame, sent on as lossy UTF-8 text; plus the headset address of a request target.
#include <array>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "proxy/quest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    (void)proxy::quest_target(input);
    std::size_t at = 0;
    while (size - at >= 4) {
        const std::array<unsigned char, 4> head{data[at], data[at + 1], data[at + 2], data[at + 3]};
        at += 4;
        const auto length = proxy::headset_frame_length(head);
        if (!length) break;
        fuzz::check(*length > 0 && *length <= 1000000);
        if (size - at < *length) break;  // the stream ended mid-frame
        const std::string frame = base::utf8_lossy(input.substr(at, *length));
        fuzz::check(base::valid_utf8(frame));
        at += *length;
    }
    return 0;
}
