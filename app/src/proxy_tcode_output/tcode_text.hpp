#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the helper reads out of a board's answer to the identify command.
namespace proxy_tcode_output {

// The identify command every probe and connect sends.
inline constexpr std::string_view IDENTIFY = "D0\n";

// The axes a board is taken to have, from its info line (or any text).
std::vector<std::string> parse_axes(std::string_view text);

// True when the reply (raw bytes; decoded lossily) names T-Code or one of its boards.
bool is_tcode_reply(std::string_view reply);

// The first line of the decoded reply that is at least min_len bytes once trimmed, with its
// leading capital D's removed; empty when no line qualifies.
std::string info_line(std::string_view reply, std::size_t min_len);

// The reply decoded and trimmed of white space at both ends.
std::string trimmed_reply(std::string_view reply);

// The first max_chars code points of a UTF-8 text, quoted and escaped for an error message.
std::string quoted_prefix(std::string_view text, std::size_t max_chars);

}  // namespace proxy_tcode_output
