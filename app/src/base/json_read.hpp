#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

// The deepest nesting of arrays and objects in a JSON text read from outside: request bodies,
// page and game frames, the configuration file and the release manifest. Legitimate texts nest a
// handful of levels (a device descriptor, the deepest, about six). A deeper text is refused like
// malformed JSON, so no value the helper holds is deeper than this, and copying, comparing or
// writing one (all recursive in the JSON library) stays within a small, fixed stack.
inline constexpr std::size_t JSON_NESTING_LIMIT = 128;

// Sees the structure of a text as it is read, for the readers that care about things the value
// cannot show (a key given twice: the value keeps only its last occurrence) beyond what
// JsonReadOptions lists. Called in text order.
class JsonWatch {
public:
    virtual ~JsonWatch() = default;
    virtual void open(bool /*object*/) {}  // an object (true) or an array begins
    virtual void key(const std::string& /*key*/) {}
    virtual void close() {}  // the innermost open object or array ends
};

// What a reading gives beside the value.
struct JsonReadOptions {
    // Sees the structure of the text as it is read.
    JsonWatch* watch = nullptr;
    // When given, set to the keys that the top-level object names more than once (the value keeps
    // only the last occurrence of each): each such key once, in the order of its second
    // occurrence. With `repeated_in_every_object`, those of every object of the text, each
    // object's own, in text order. Only meaningful when the text was read.
    std::vector<std::string>* repeated_keys = nullptr;
    bool repeated_in_every_object = false;
};

// One JSON text read: the value, or why the text is not one.
struct JsonRead {
    nlohmann::json value;  // null when the text was refused
    std::string error;     // empty when the text was read; otherwise the reason, with its place
    bool ok() const { return error.empty(); }
};

// The one reader of JSON texts from outside. The text must hold exactly one JSON value with
// nothing but white space around it, strings in UTF-8, nesting at most JSON_NESTING_LIMIT deep.
// The whole text is read: a NUL byte after the value (where the JSON library alone would stop
// reading) makes it malformed like any other trailing byte. A too-deep text is refused before
// anything deeper than the limit is built. Never throws for the text's sake.
JsonRead read_json_text(std::string_view text, const JsonReadOptions& options = {});

// The same reading, without building the value: true when text is one JSON value by the rules
// above. For a second look at a text whose value was read before.
bool scan_json_text(std::string_view text, JsonWatch& watch);

}  // namespace base
