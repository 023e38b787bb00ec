// The T-Code grammar: tokens, line ends, white space and the messages for the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/json_text.hpp"
#include "proxy_tcode/protocol.hpp"

using namespace proxy_tcode;

namespace {

constexpr float HALF = 5000.0f / 99.99f;  // 50.005001068115234 widened

Token axis(const char* name, float pos, std::optional<std::uint32_t> interval = std::nullopt) {
    return AxisValue{name, Pending{pos, interval}};
}
const Token ignored = std::monostate{};

std::string describe(const Token& t) {
    if (std::holds_alternative<std::monostate>(t)) return "ignored";
    if (std::holds_alternative<StopAll>(t)) return "stop";
    auto& v = std::get<AxisValue>(t);
    return v.axis + " " + net::compact_json(static_cast<double>(v.value.pos_pct)) + " " +
           (v.value.interval ? std::to_string(*v.value.interval) : "-");
}

}  // namespace

TEST(TCodeToken, GrammarTable) {
    struct Case {
        std::string token;
        Token expected;
    };
    const std::vector<Case> cases = {
        // magnitudes of 3, 4 and 5 digits scale to the same position; others are ignored
        {"L0500", axis("L0", HALF)},
        {"L05000", axis("L0", HALF)},
        {"L050000", axis("L0", HALF)},
        {"L05000000", ignored},
        {"L0500000", ignored},
        {"L05", ignored},
        {"L050", ignored},
        {"L0", ignored},
        {"L0I400", ignored},
        {"L09999", axis("L0", 100.0f)},
        {"L099999", axis("L0", 100.0f)},
        {"L0999", axis("L0", 9990.0f / 99.99f)},
        {"L0000", axis("L0", 0.0f)},
        {"L0900", axis("L0", 9000.0f / 99.99f)},
        // letters in either case; L1, L2, R1, R2 are not carried
        {"l0500i400", axis("L0", HALF, 400)},
        {"r0250", axis("R0", 2500.0f / 99.99f)},
        {"v99999", axis("V9", 100.0f)},
        {"v9999", axis("V9", 9990.0f / 99.99f)},
        {"V1500", axis("V1", 5000.0f / 99.99f)},
        {"V2500", axis("V2", HALF)},
        {"L3500", axis("L3", HALF)},
        {"R9500", axis("R9", HALF)},
        {"L1500", ignored},
        {"L2500", ignored},
        {"R1500", ignored},
        {"R2500", ignored},
        {"l1500", ignored},
        {"r2500", ignored},
        {"A0500", ignored},
        {"D0", ignored},
        {"D1", ignored},
        {"D2", ignored},
        {"$", ignored},
        {"L", ignored},
        {"", ignored},
        {"LX500", ignored},
        // the interval, and what follows the magnitude
        {"L0500I400", axis("L0", HALF, 400)},
        {"L0500", axis("L0", HALF)},
        {"L0500I", axis("L0", HALF)},
        {"L0500S20", axis("L0", HALF)},
        {"L0500I400S20", axis("L0", HALF, 400)},
        {"L0500I0", axis("L0", HALF, 0)},
        {"L0500I4294967295", axis("L0", HALF, 4294967295u)},
        {"L0500I4294967296", axis("L0", HALF)},
        {"L0500I99999999999", axis("L0", HALF)},
        {"L0500I000000000000400", axis("L0", HALF, 400)},
        {"L0500IS400", axis("L0", HALF)},
        {"L0500xI400", axis("L0", HALF)},
        // the stop command, in any ASCII case, exactly five characters
        {"DSTOP", StopAll{}},
        {"dstop", StopAll{}},
        {"DStop", StopAll{}},
        {"DSTOPX", ignored},
        {"DSTO", ignored},
        // characters beyond ASCII never match
        {"L0\xc3\xa9"
         "500",
         ignored},
        {"\xc3\x8c"
         "0500",
         ignored},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_token(c.token)), describe(c.expected)) << "token " << c.token;
}

TEST(TCodeMessages, PositionsAreWrittenAsTheShortestTextOfTheWidenedFloat) {
    EXPECT_EQ(axis_message("L0", {HALF, 400}).dump(),
              R"({"axis":"L0","dur_ms":400,"pos_pct":50.005001068115234,"type":"tcode-cmd"})");
    EXPECT_EQ(axis_message("R3", {100.0f, std::nullopt}).dump(),
              R"({"axis":"R3","dur_ms":null,"pos_pct":100.0,"type":"tcode-cmd"})");
    EXPECT_EQ(axis_message("V0", {0.0f, 0}).dump(), R"({"axis":"V0","dur_ms":0,"pos_pct":0.0,"type":"tcode-cmd"})");
    EXPECT_EQ(axis_message("L0", {9000.0f / 99.99f, std::nullopt}).dump(),
              R"({"axis":"L0","dur_ms":null,"pos_pct":90.00900268554688,"type":"tcode-cmd"})");
    EXPECT_EQ(stop_message().dump(), R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})");
    // Where dump() would end on the wrong one of two equally short texts.
    EXPECT_EQ(net::compact_json(axis_message("L0", {215.0f / 99.99f, std::nullopt})),
              R"({"axis":"L0","dur_ms":null,"pos_pct":2.1502151489257812,"type":"tcode-cmd"})");
}

namespace {
// Feeds the chunks one after another, as separate reads, and collects every line cut.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, std::string* rest = nullptr) {
    LineBuffer b;
    std::vector<std::string> out;
    for (const auto& c : chunks) {
        b.append(c);
        for (auto& l : drain_lines(b)) out.push_back(l);
    }
    if (rest) *rest = b.bytes;
    return out;
}
using Lines = std::vector<std::string>;
}  // namespace

TEST(TCodeLines, LineEndsTable) {
    struct Case {
        std::vector<std::string> chunks;
        Lines lines;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {{"L0500\n"}, {"L0500"}, ""},
        {{"L0500\r"}, {"L0500"}, ""},
        {{"L0500\r\n"}, {"L0500"}, ""},
        {{"a\n\rb\n"}, {"a", "", "b"}, ""},                // LF CR: a line, then an empty one
        {{"a\r", "\nb\n"}, {"a", "", "b"}, ""},            // CR LF split over two reads
        {{"L0", "50", "0I4", "00\n"}, {"L0500I400"}, ""},  // a line over several reads
        {{"a\nb\r\nc\rd"}, {"a", "b", "c"}, "d"},          // bytes without an end wait
        {{"\n\n"}, {"", ""}, ""},
        {{"x"}, {}, "x"},
        {{"\r\r\n\n"}, {"", "", ""}, ""},
    };
    for (const auto& c : cases) {
        std::string rest;
        EXPECT_EQ(lines_of(c.chunks, &rest), c.lines) << testing::PrintToString(c.chunks);
        EXPECT_EQ(rest, c.rest) << testing::PrintToString(c.chunks);
    }
}

TEST(TCodeLines, AnOverlongLineIsDroppedUpToItsEndAndMemoryStaysBounded) {
    LineBuffer b;
    const std::string kib(1024, '7');
    std::size_t largest = 0;
    for (int i = 0; i < 200; ++i) {  // 200 KiB without a line end
        b.append(kib);
        EXPECT_TRUE(drain_lines(b).empty());
        largest = std::max(largest, b.bytes.size());
    }
    EXPECT_LE(largest, LineBuffer::MAX_LINE + kib.size());
    // The end of the dropped line arrives; the tail before it is dropped too, what follows counts.
    b.append("777\r\nL0500\n");
    EXPECT_EQ(drain_lines(b), Lines{"L0500"});

    // A line of exactly the limit is still kept.
    LineBuffer exact;
    exact.append(std::string(LineBuffer::MAX_LINE, 'x'));
    EXPECT_TRUE(drain_lines(exact).empty());
    exact.append("\n");
    auto lines = drain_lines(exact);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), LineBuffer::MAX_LINE);
}

TEST(TCodeLines, TokensSplitAtRunsOfUnicodeWhiteSpace) {
    using Tokens = std::vector<std::string_view>;
    EXPECT_EQ(split_tokens("  L0500 \t R0250\x0b\x0cV0999  "), (Tokens{"L0500", "R0250", "V0999"}));
    // no-break space, ideographic space, line separator, next line: all white space
    EXPECT_EQ(split_tokens("\xc2\xa0L0500\xe3\x80\x80R0250\xe2\x80\xa8V0999\xc2\x85"),
              (Tokens{"L0500", "R0250", "V0999"}));
    // other non-ASCII characters stay inside their token
    EXPECT_EQ(split_tokens("L0500\xc3\xa9 R0250"), (Tokens{"L0500\xc3\xa9", "R0250"}));
    EXPECT_TRUE(split_tokens(" \t ").empty());
    EXPECT_TRUE(split_tokens("").empty());
}
