// The compact JSON writer: dump()'s layout with nearest shortest float digits.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>

#include "net/json_text.hpp"

using nlohmann::json;

TEST(CompactJson, FloatsAreTheNearestShortestTextInDumpsLayout) {
    // Whole T-Code positions (m / 99.99 in 32-bit floats): the text of every one of them, also
    // the ties where dump() rounds its last digit up, e.g. 2.15021514892578125.
    int differs_from_dump = 0;
    for (int m = 0; m <= 9999; ++m) {
        const double d = std::min(static_cast<float>(m) / 99.99f, 100.0f);
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        std::string expected(buf, r.ptr);
        if (expected.find('.') == std::string::npos) expected += ".0";
        EXPECT_EQ(net::compact_json(json(d)), expected) << m;
        differs_from_dump += json(d).dump() != expected;
    }
    EXPECT_GT(differs_from_dump, 0) << "dump() now writes nearest digits itself";
    EXPECT_EQ(net::compact_json(json(215.0f / 99.99f * 1.0)), "2.1502151489257812");

    // Elsewhere the layout is dump()'s: the same text, or the same value in no more characters
    // (dump() is not always shortest either).
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (i % 2) d = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 80) - 40);
        const std::string ours = net::compact_json(json(d)), theirs = json(d).dump();
        if (ours == theirs) continue;
        ASSERT_LE(ours.size(), theirs.size()) << ours << " " << theirs;
        ASSERT_EQ(std::stod(ours), d) << ours;
    }
    for (double d : {1e-5, 1.5e20, -0.0, 1e15, 1e16, 123456789012345.0, 0.0001, -2.5e-7})
        EXPECT_EQ(net::compact_json(json(d)), json(d).dump()) << d;
    EXPECT_EQ(net::compact_json(json(std::nan(""))), "null");
}

TEST(CompactJson, EverythingElseAsDumpWritesIt) {
    auto doc =
        json::parse(R"({"b":[1,-2,18446744073709551615,true,null,"x\"\u00e9\n",{}],"a":{"z":[],"y":0.5},"\u00ff":1})");
    EXPECT_EQ(net::compact_json(doc), doc.dump());
    json bad = {{"k\xff", "v\xfe"}};
    EXPECT_EQ(net::compact_json(bad, json::error_handler_t::replace),
              bad.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_THROW(net::compact_json(bad), json::type_error);
}
