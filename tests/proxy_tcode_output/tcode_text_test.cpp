// The T-Code test, the info line rule, the axis table and the quoted reply form.
#include <gtest/gtest.h>

#include "proxy_tcode_output/tcode_text.hpp"

using namespace proxy_tcode_output;

TEST(TCodeText, AxisTableTakesTheFirstMatchingRowInAnyCase) {
    using V = std::vector<std::string>;
    const V sr6{"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
    struct Case {
        const char* text;
        V axes;
    } cases[] = {
        {"TCode SR6 v1", sr6},
        {"my sr-6 build", sr6},
        {"OSR2 and SR6", sr6},  // the sr6 row comes first
        {"TCode v0.3 OSR2", {"L0", "R0", "V0"}},
        {"osr-2+", {"L0", "R0", "V0"}},
        {"SSR1 stroker", {"L0", "V0"}},
        {"TVibe", {"V0"}},
        {"TCode v0.3", {"L0", "V0"}},
        {"", {"L0", "V0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_axes(c.text), c.axes) << c.text;
}

TEST(TCodeText, TCodeTestFindsKeywordsAnywhereInAnyCase) {
    for (const char* yes : {"TCode v0.3", "T-CODE", "xosrx", "Classr", "my SR6", "TVIBE2", "\xff\xfe tcode"})
        EXPECT_TRUE(is_tcode_reply(yes)) << yes;
    for (const char* no : {"", "OK\n", "D0\n", "hello board", "t code", "s\xffsr"})
        EXPECT_FALSE(is_tcode_reply(no)) << no;
}

TEST(TCodeText, InfoLineTakesTheFirstLongEnoughTrimmedLineAndDropsLeadingDs) {
    struct Case {
        const char* reply;
        std::size_t n;
        const char* info;
    } cases[] = {
        {"\r\n  TCode v0.3 OSR2 \r\nnext\n", 1, "TCode v0.3 OSR2"},
        {"D\nTCode OSR2\n", 1, ""},  // the lone D is the first line; removing it leaves nothing
        {"D\nTCode OSR2\n", 2, "TCode OSR2"},
        {"DDD TCode\n", 1, " TCode"},  // the blank after the D's stays
        {"DTCode\n", 1, "TCode"},
        {"   \n\t\n", 1, ""},
        {"\xc2\xa0 SR6 \xe3\x80\x80\n", 1, "SR6"},  // Unicode white space trims too
        {"no line feed", 1, "no line feed"},
        {"bad \xff byte\n", 1, "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(info_line(c.reply, c.n), c.info) << c.reply;
}

TEST(TCodeText, QuotedFormEscapesAndCutsAtEightyCodePoints) {
    EXPECT_EQ(quoted_prefix("OK", 80), "\"OK\"");
    EXPECT_EQ(quoted_prefix("a\"b\\c\td\re\nf", 80), "\"a\\\"b\\\\c\\td\\re\\nf\"");
    EXPECT_EQ(quoted_prefix(std::string("x\0y", 3), 80), "\"x\\0y\"");
    EXPECT_EQ(quoted_prefix("\x1b[0m\x7f", 80), "\"\\u{1b}[0m\\u{7f}\"");
    EXPECT_EQ(quoted_prefix("it's \xc3\xa9t\xc3\xa9 \xef\xbf\xbd", 80), "\"it's \xc3\xa9t\xc3\xa9 \xef\xbf\xbd\"");
    EXPECT_EQ(quoted_prefix("\xe2\x80\x8b\xc2\xa0", 80), "\"\\u{200b}\\u{a0}\"");
    // 80 code points, not bytes: 100 two-byte letters give 80 of them.
    std::string e_acute;
    for (int i = 0; i < 100; ++i) e_acute += "\xc3\xa9";
    EXPECT_EQ(quoted_prefix(e_acute, 80), "\"" + e_acute.substr(0, 160) + "\"");
    // The cut comes before the escaping: an escaped character counts once.
    EXPECT_EQ(quoted_prefix(std::string(79, 'a') + "\n\nz", 80), "\"" + std::string(79, 'a') + "\\n\"");
}

TEST(TCodeText, TrimmedReplyDecodesAndTrimsBothEnds) {
    EXPECT_EQ(trimmed_reply(" \r\n hello\xff \n"), "hello\xef\xbf\xbd");
    EXPECT_EQ(trimmed_reply("\r\n\t "), "");
}
