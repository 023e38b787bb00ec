#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace net {

// The compact text of a JSON value, as json::dump() writes it, except that every floating-point
// number is the shortest text that reads back as it and, of two such texts, the one nearest to
// the value (ties to even), the form that browsers and most JSON writers produce. dump() can end
// such a number one digit off in the last place. Whole numbers keep their ".0". Texts that are
// not UTF-8 are handled as dump() does with the given handler (strict: it throws).
std::string compact_json(const nlohmann::json& value,
                         nlohmann::json::error_handler_t on_bad_utf8 = nlohmann::json::error_handler_t::strict);

// The compact text of a JSON value for a peer or the page: bytes of a text that are not UTF-8
// become U+FFFD instead of failing.
std::string compact_text(const nlohmann::json& value);
// The same for a sender that must not fail: a text that cannot be made at all (no memory left)
// gives "[]".
std::string compact_text_or_empty(const nlohmann::json& value) noexcept;

}  // namespace net
