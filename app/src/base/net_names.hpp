#pragma once
// The names of base that some callers still spell net::, from when these helpers lived in net.
// Each caller that spells them base:: no longer needs this header; once none includes it, it goes.
#include "base/clock_seam.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace net {
using base::ClockSeam;
using base::for_each_query_piece;
using base::hex_digit;
using base::is_unicode_space;
using base::JSON_NESTING_LIMIT;
using base::JsonRead;
using base::JsonWatch;
using base::next_code_point;
using base::quoted_escaped;
using base::read_json_text;
using base::scan_json_text;
using base::trim_unicode_space;
using base::utf8_lossy;
using base::valid_utf8;
using base::visible_ascii_or_tab;
}  // namespace net
