// The quoted debug form of texts in log lines.
#include <gtest/gtest.h>

#include "proxy/debug_text.hpp"

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},
        {"192.168.1.5", "\"192.168.1.5\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
        {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
        // C1 controls, U+0080 to U+009F, as their code points.
        {"\xC2\x80", "\"\\u{80}\""},
        {"x\xC2\x85y", "\"x\\u{85}y\""},
        {"\xC2\x9F", "\"\\u{9f}\""},
        // Their neighbours and other characters stay as they are.
        {"\xC2\xA0\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", "\"\xC2\xA0\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        // A lone C1 byte is no character: it reads as U+FFFD, never raw.
        {"a\x85"
         "b\xC2",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::debug_quoted(c.text), c.quoted) << c.quoted;
}
