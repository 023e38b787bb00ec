// UTF-8 helpers shared by the readers of the Lovense, T-Code and serial texts.
#include <gtest/gtest.h>

#include "base/text.hpp"

TEST(Text, TrimUnicodeSpaceHandlesAnyBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  Vibrate:10 \t", "Vibrate:10"},
        {"\xE3\x80\x80x\xC2\xA0", "x"},  // ideographic space, no-break space
        {"", ""},
        {" \xE2\x80\x82 ", ""},
        // Ill-formed and truncated sequences are kept, never read past the end.
        {"l=-;99;9?999\xC7:99999,\xCD", "l=-;99;9?999\xC7:99999,\xCD"},
        {" \xC7", "\xC7"},
        {"\xF0\x9F ", "\xF0\x9F"},
        {"\xE3\x80", "\xE3\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, NextCodePointStepsOverIllFormedBytesOneAtATime) {
    const std::string s = "a\xC7:\xE2\x82\xAC\xF0";
    std::size_t i = 0;
    std::vector<char32_t> cps;
    while (i < s.size()) cps.push_back(base::next_code_point(s, i));
    EXPECT_EQ(i, s.size());
    EXPECT_EQ(cps, (std::vector<char32_t>{U'a', 0xFFFD, U':', 0x20AC, 0xFFFD}));
}
