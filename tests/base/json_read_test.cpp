// The one reader of JSON texts from outside: its nesting limit, the whole text read (NUL bytes
// included), the value built like the JSON library builds it, the watch and the repeated keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_read.hpp"

using nlohmann::json;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":...{"a":1}...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    return out + std::string(depth, '}');
}

std::size_t depth_of(const json& v) {
    std::size_t d = 0;
    const json* at = &v;
    while (at->is_structured() && !at->empty()) {
        ++d;
        at = at->is_array() ? &(*at)[0] : &at->begin().value();
    }
    return d + (at->is_structured() ? 1 : 0);
}

struct Events : base::JsonWatch {
    std::string seen;
    void open(bool object) override { seen += object ? '{' : '['; }
    void key(const std::string& k) override { seen += k + ":"; }
    void close() override { seen += ')'; }
};

}  // namespace

TEST(JsonRead, ValuesAreBuiltAsTheLibraryBuildsThem) {
    for (const char* text :
         {R"({"b":[1,-2,18446744073709551615,1.5e300,true,null,"x\"\u00e9\n",{}],"a":{"z":[],"y":0.5}})",
          " \t\r\n 5 \n", "\"text\"", "[]", "{}", "null", "-0.0", R"([[1,[2,[3]]],{"k":{"l":[]}}])"}) {
        auto read = base::read_json_text(text);
        ASSERT_TRUE(read.ok()) << text << ": " << read.error;
        EXPECT_EQ(read.value, json::parse(text)) << text;
    }
    // A key given twice keeps its last value, as in the library's own reading.
    auto twice = base::read_json_text(R"({"k":{"deep":[1]},"k":2,"j":[1],"j":{"x":[]}})");
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice.value, json::parse(R"({"k":2,"j":{"x":[]}})"));
}

TEST(JsonRead, MalformedTextsAreRefusedWithTheLibrarysReason) {
    for (const char* text : {"", " ", "{", "[1,]", "{\"a\"}", "tru", "\"\xff\"", "1 2", "{}x", "// c\n{}", "[1]]"}) {
        auto read = base::read_json_text(text);
        EXPECT_FALSE(read.ok()) << text;
        EXPECT_TRUE(read.value.is_null()) << text;
        EXPECT_EQ(read.error, [&] {
            try {
                [[maybe_unused]] auto parsed = json::parse(text);
            } catch (const json::exception& e) {
                return std::string(e.what());
            }
            return std::string("accepted");
        }()) << text;
    }
}

TEST(JsonRead, NestingStopsAtTheLimit) {
    const std::size_t limit = base::JSON_NESTING_LIMIT;
    for (auto make : {nested_arrays, nested_objects}) {
        auto at_limit = base::read_json_text(make(limit));
        ASSERT_TRUE(at_limit.ok()) << at_limit.error;
        EXPECT_EQ(depth_of(at_limit.value), limit);

        for (std::size_t depth : {limit + 1, std::size_t{100000}, std::size_t{1000000}}) {
            auto deeper = base::read_json_text(make(depth));
            EXPECT_FALSE(deeper.ok()) << depth;
            EXPECT_TRUE(deeper.value.is_null());
        }
    }
    // The place named is the first bracket past the limit; a text that is malformed earlier gets
    // the library's reason for that instead.
    EXPECT_EQ(base::read_json_text(nested_arrays(limit + 1)).error,
              "parse error at line 1, column 129: nesting deeper than 128 levels");
    EXPECT_EQ(base::read_json_text("[\n  \"[{\\\"\",\n" + std::string(limit, '[')).error,
              "parse error at line 3, column 128: nesting deeper than 128 levels");
    auto early = base::read_json_text("[x" + std::string(100000, '['));
    EXPECT_NE(early.error.find("syntax error"), std::string::npos) << early.error;
    // Unclosed and half-open deep texts, never built past the limit.
    for (const std::string& text : {std::string(100000, '['), std::string(100000, '{'), [] {
                                        std::string s;
                                        for (int i = 0; i < 50000; ++i) s += "[{\"k\":";
                                        return s;
                                    }()}) {
        EXPECT_FALSE(base::read_json_text(text).ok());
    }
}

TEST(JsonRead, TheWholeTextIsReadNulBytesIncluded) {
    using namespace std::string_literals;
    const std::vector<std::string> refused = {
        "{}\0"s,    "{}\0junk"s, "{\"a\":1}\0{\"a\":2}"s, "5\0"s, " [1] \n\0 "s, "\0{}"s, "{\"a\0\":1}"s, "[1,\0 2]"s,
        "\"x\0\""s, "tr\0ue"s,   "{\"a\":1\0}"s,
    };
    for (const auto& text : refused) {
        auto read = base::read_json_text(text);
        EXPECT_FALSE(read.ok()) << text.size();
        EXPECT_TRUE(read.value.is_null());
    }
    EXPECT_EQ(base::read_json_text("{}\n \0junk"s).error,
              "parse error at line 2, column 2: unexpected NUL byte; expected end of input");
    // An escaped NUL inside a string is an ordinary character.
    auto escaped = base::read_json_text(R"({"a\u0000b":"c\u0000"})");
    ASSERT_TRUE(escaped.ok()) << escaped.error;
    EXPECT_EQ(escaped.value.begin().key(), "a\0b"s);
}

TEST(JsonRead, TheWatchSeesTheStructureInTextOrder) {
    Events events;
    auto read = base::read_json_text(R"({"a":[1,{"b":{}}],"a":[],"c":"d"})", {.watch = &events});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(events.seen, "{a:[{b:{)))a:[)c:)");

    Events scanned;
    EXPECT_TRUE(base::scan_json_text(R"({"a":[1,{"b":{}}],"a":[],"c":"d"})", scanned));
    EXPECT_EQ(scanned.seen, events.seen);
    Events refused;
    EXPECT_FALSE(base::scan_json_text(nested_arrays(100000), refused));
    EXPECT_EQ(refused.seen, std::string(base::JSON_NESTING_LIMIT, '['));
    Events trailing;
    EXPECT_FALSE(base::scan_json_text(std::string("{\"k\":1}\0x", 9), trailing));
}

TEST(JsonRead, RepeatedKeysAreListedForTheTopLevelObjectOrForEveryObject) {
    using Keys = std::vector<std::string>;
    struct Case {
        const char* text;
        Keys top_level;     // the top-level object's
        Keys every_object;  // with repeated_in_every_object
    } cases[] = {
        {R"({"a":1,"b":2})", {}, {}},
        {R"({"a":1,"a":2})", {"a"}, {"a"}},
        // Each key once, in the order of its second occurrence.
        {R"({"b":1,"a":2,"a":3,"b":4,"a":5,"b":6})", {"a", "b"}, {"a", "b"}},
        // Keys are compared as read, escapes decoded.
        {R"({"\u0061":1,"a":2,"a\u0000":3})", {"a"}, {"a"}},
        // A repeat inside a nested object is not the top level's.
        {R"({"k":{"x":1,"x":2},"y":[{"z":1,"z":2}]})", {}, {"x", "z"}},
        // The same key once in each of two objects is no repeat; a top-level key given twice is
        // one whatever its values.
        {R"({"k":{"x":1},"k":{"x":2}})", {"k"}, {"k"}},
        // Every object lists its own repeats, in text order.
        {R"({"a":{"x":1,"x":2},"b":{"x":1,"x":2},"a":0})", {"a"}, {"x", "x", "a"}},
        // A top level that is no object has no keys of its own.
        {R"([{"a":1,"a":2}])", {}, {"a"}},
        {R"("a")", {}, {}},
    };
    for (const auto& c : cases) {
        Keys top{"stale"}, every{"stale"};  // set, not appended to
        auto read = base::read_json_text(c.text, {.repeated_keys = &top});
        ASSERT_TRUE(read.ok()) << c.text << ": " << read.error;
        EXPECT_EQ(read.value, json::parse(c.text)) << c.text;  // the last occurrence still counts
        EXPECT_EQ(top, c.top_level) << c.text;
        ASSERT_TRUE(base::read_json_text(c.text, {.repeated_keys = &every, .repeated_in_every_object = true}).ok());
        EXPECT_EQ(every, c.every_object) << c.text;
    }
    // The watch sees the same text while the keys are listed.
    Events events;
    std::vector<std::string> repeated;
    ASSERT_TRUE(base::read_json_text(R"({"a":[],"a":{}})", {.watch = &events, .repeated_keys = &repeated}).ok());
    EXPECT_EQ(events.seen, "{a:[)a:{))");
    EXPECT_EQ(repeated, std::vector<std::string>{"a"});
}
