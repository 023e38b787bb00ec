#include "base/json_read.hpp"

#include <map>
#include <utility>
#include <vector>

namespace base {

namespace {

using nlohmann::json;

// "line L, column C" of a byte offset, counted as the JSON library counts in its messages.
std::string place(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Where the first array or object past the limit opens. Only called once the parser has read the
// text up to that bracket, so the text before it is a well-formed beginning of a JSON value and
// this simple count of brackets outside strings finds the same bracket.
std::size_t first_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JSON_NESTING_LIMIT) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// Receives the parser's events: counts the nesting (stopping the parse at the limit), tells the
// watch, lists the repeated keys when asked, and, when given a root, builds the value in place
// without ever copying a subtree.
class Reader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Reader(json* root, const JsonReadOptions& options)
        : root_(root),
          watch_(options.watch),
          repeated_(options.repeated_keys),
          every_object_(options.repeated_in_every_object) {
        if (repeated_) repeated_->clear();
    }

    bool too_deep = false;
    std::string library_error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(number_integer_t v) { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
    bool string(string_t& v) { return put(json(std::move(v))); }
    bool binary(binary_t&) { return true; }  // never produced by the JSON text format

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (watch_) watch_->key(k);
        if (repeated_ && (every_object_ || depth_ == 1)) note_key(k);
        if (root_) slot_ = &(*open_.back())[k];  // a repeated key lands on its earlier value: the last one counts
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        library_error = e.what();
        return false;
    }

private:
    // Lists a key of the innermost open object at its second occurrence in that object.
    void note_key(const std::string& k) {
        auto [it, first] = keys_.back().try_emplace(k, false);
        if (first || it->second) return;
        it->second = true;
        repeated_->push_back(k);
    }

    bool put(json&& v) {
        if (root_) place_value(std::move(v));
        return true;
    }

    json* place_value(json&& v) {
        if (open_.empty()) {
            *root_ = std::move(v);
            return root_;
        }
        json& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool open(bool object) {
        if (depth_ == JSON_NESTING_LIMIT) {
            too_deep = true;
            return false;
        }
        ++depth_;
        if (watch_) watch_->open(object);
        if (repeated_) keys_.emplace_back();
        // The new container is the last element of its parent, which is not touched again until
        // the container closes, so the pointer stays valid while it is open.
        if (root_) open_.push_back(place_value(object ? json::object() : json::array()));
        return true;
    }

    bool close() {
        --depth_;
        if (watch_) watch_->close();
        if (repeated_) keys_.pop_back();
        if (root_) open_.pop_back();
        return true;
    }

    json* root_;
    JsonWatch* watch_;
    std::vector<std::string>* repeated_;
    bool every_object_;
    // Per open object or array, the keys seen in it so far, each marked once listed as repeated.
    std::vector<std::map<std::string, bool>> keys_;
    std::size_t depth_ = 0;
    std::vector<json*> open_;
    json* slot_ = nullptr;
};

// Runs the parser over the whole text; empty when it is one JSON value, else the reason.
std::string run(std::string_view text, Reader& reader) {
    bool parsed = false;
    try {
        parsed = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, /*strict=*/true,
                                 /*ignore_comments=*/false);
    } catch (const json::exception& e) {  // not expected: the reader takes every error as a value
        return e.what();
    }
    if (reader.too_deep)
        return "parse error at " + place(text, first_too_deep(text)) + ": nesting deeper than " +
               std::to_string(JSON_NESTING_LIMIT) + " levels";
    if (!parsed) return reader.library_error.empty() ? std::string("malformed JSON") : reader.library_error;
    // The library takes a NUL byte for the end of the text. One inside a value is an error by then
    // (a raw control character in a string, or an end in the middle of a value), so one here lies
    // after the whole value.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return "parse error at " + place(text, nul) + ": unexpected NUL byte; expected end of input";
    return {};
}

}  // namespace

JsonRead read_json_text(std::string_view text, const JsonReadOptions& options) {
    JsonRead out;
    Reader reader(&out.value, options);
    out.error = run(text, reader);
    if (!out.ok()) out.value = nullptr;  // a partial value, never deeper than the limit
    return out;
}

bool scan_json_text(std::string_view text, JsonWatch& watch) {
    Reader reader(nullptr, JsonReadOptions{.watch = &watch});
    return run(text, reader).empty();
}

}  // namespace base
