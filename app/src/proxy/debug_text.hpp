#pragma once
#include <string>
#include <string_view>

// Texts written into log lines in their quoted debug form.
namespace proxy {

// The text between double quotes, with double quotes, backslashes and control characters
// escaped by a backslash (\n, \r, \t, \0, other controls, C1 ones included, as \u{1b} or \u{85});
// an ill-formed UTF-8 byte is written as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace proxy
