// A T-Code player's byte stream as the server reads it: arriving in pieces of any size, cut into
// lines, each valid UTF-8 line split into tokens, each token parsed and carried out.
#include <variant>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "page/sink.hpp"
#include "proxy_tcode/protocol.hpp"
#include "proxy_tcode/server.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    page::testing::set_page_sink([](nlohmann::json) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;  // the stream arrives in pieces of this size
    const auto stream = fuzz::text(data + 1, size - 1);
    proxy_tcode::LineBuffer buffer;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        buffer.append(stream.substr(at, piece));
        for (const auto& line : proxy_tcode::drain_lines(buffer)) {
            fuzz::check(line.find_first_of("\r\n") == std::string::npos);
            fuzz::check(line.size() <= proxy_tcode::LineBuffer::MAX_LINE);
            if (!base::valid_utf8(line)) continue;
            for (auto token : proxy_tcode::split_tokens(line)) {
                fuzz::check(!token.empty());
                const auto parsed = proxy_tcode::parse_token(token);
                if (const auto* axis = std::get_if<proxy_tcode::AxisValue>(&parsed)) {
                    fuzz::check(axis->value.pos_pct >= 0.0f && axis->value.pos_pct <= 100.0f);
                    (void)proxy_tcode::axis_message(axis->axis, axis->value).dump();
                }
                proxy_tcode::process_token(token);
            }
        }
        fuzz::check(buffer.bytes.size() <= proxy_tcode::LineBuffer::MAX_LINE + piece);
    }
    auto& shared = proxy_tcode::STATE();
    std::lock_guard lock(shared.mutex);
    fuzz::check(shared.state.pending.size() <= 26 * 10);
    return 0;
}
