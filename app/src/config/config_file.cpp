/*
 * Holds the file side of the configuration store. It reads the file whole, decides whether its
 * text is usable, and explains a refusal in words that never quote a value. It moves a refused
 * file aside and writes a record back atomically. from_file_text accepts either an object with
 * "token" and "lan_mode" and an optional "debug_log_until", or an array of those values in that
 * order. refusal_reason re-walks the same text with SAX events to name the first rule it finds
 * broken. The init function, in the store's own file, calls read_file and then from_file_text; for
 * a refused file it calls refusal_reason and keep_refused before any new file is written.
 */
#include "config/config_file.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "config/atomic_write.hpp"
#include "log/logger.hpp"

namespace config {
namespace {

bool is_u64(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

// A file that opens but is empty yields an empty string, not nothing; the parser then refuses that
// empty text.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

std::string refusal_reason(std::string_view text) {
    using nlohmann::json;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return "a byte-order mark before the value";

    // Records the shape of the document rather than its values. It notes whether the top is an
    // object, an array or something else, and gives each outermost member its key or array index
    // together with its kind. Values nested deeper are ignored.
    struct Shape : nlohmann::json_sax<json> {
        int depth = 0;
        char top = 0;                                              // 'o' object, 'a' array, 'v' any other value
        std::size_t elements = 0;                                  // members of the outermost array
        std::string current;                                       // the current key of the outermost object
        std::vector<std::pair<std::string, std::string>> members;  // (key or index, kind)
        std::optional<std::size_t> error_at;

        bool member(const char* kind) {
            if (depth == 0) {
                top = 'v';
            } else if (depth == 1) {
                // Array members are keyed by their running index, "0", "1", "2", so they can be
                // matched the same way as object keys.
                members.emplace_back(top == 'a' ? std::to_string(elements++) : current, kind);
            }
            return true;
        }
        // A container inside the outermost one is recorded as a member of kind "object" or "array"
        // before the depth goes up, so its own contents fall at depth two or more.
        bool open(char kind) {
            if (depth == 0)
                top = kind;
            else
                member(kind == 'o' ? "object" : "array");
            ++depth;
            return true;
        }
        bool null() override { return member("null"); }
        bool boolean(bool) override { return member("boolean"); }
        bool number_integer(number_integer_t v) override { return member(v < 0 ? "negative" : "unsigned"); }
        bool number_unsigned(number_unsigned_t) override { return member("unsigned"); }
        bool number_float(number_float_t, const string_t&) override { return member("fraction"); }
        bool string(string_t&) override { return member("string"); }
        bool binary(binary_t&) override { return member("binary"); }
        bool start_object(std::size_t) override { return open('o'); }
        bool start_array(std::size_t) override { return open('a'); }
        // The comma expression lowers the depth and still returns true so that parsing goes on.
        bool end_object() override { return --depth, true; }
        bool end_array() override { return --depth, true; }
        bool key(string_t& k) override {
            if (depth == 1) current = k;
            return true;
        }
        // Returning false stops the parse; the byte offset is kept for the log line.
        bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
            error_at = position;
            return false;
        }
    } shape;
    // The strict mode treats anything after the first value as an error, matching the reader's
    // rule against trailing content.
    json::sax_parse(text.begin(), text.end(), &shape, json::input_format_t::json, /*strict=*/true);
    if (shape.error_at) return "not well-formed JSON at byte " + std::to_string(*shape.error_at);
    if (shape.top != 'o' && shape.top != 'a') return "the value is neither an object nor an array";
    // For example, an array of one element, or one of four, is refused with its count.
    if (shape.top == 'a' && (shape.elements < 2 || shape.elements > 3))
        return "an array of " + std::to_string(shape.elements) + " elements, not 2 or 3";

    // Each entry pairs where a field sits, as an array index or an object key, with the quoted
    // name used in the message.
    const std::array<std::pair<std::string, std::string>, 3> fields = {{
        {shape.top == 'a' ? "0" : "token", "\"token\""},
        {shape.top == 'a' ? "1" : "lan_mode", "\"lan_mode\""},
        {shape.top == 'a' ? "2" : "debug_log_until", "\"debug_log_until\""},
    }};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [at, name] = fields[i];
        std::vector<std::string> kinds;
        // In an object a repeated key gathers more than one kind; array indices are unique, so
        // only objects can reach "given twice".
        for (const auto& [k, kind] : shape.members)
            if (k == at) kinds.push_back(kind);
        if (kinds.size() > 1) return name + " is given twice";
        if (kinds.empty()) {
            // The first two fields are required; only "debug_log_until" may be absent.
            if (i < 2) return name + " is missing";
            continue;
        }
        if (i == 0 && kinds[0] != "string") return name + " is not a string";
        if (i == 1 && kinds[0] != "boolean") return name + " is not true or false";
        if (i == 2 && kinds[0] != "unsigned") return name + " is not a non-negative 64-bit integer";
    }
    // Returned when none of the checks above finds a broken rule that explains the refusal.
    return "it breaks the file's rules";
}

void keep_refused(const std::filesystem::path& path, const std::string& why) {
    std::filesystem::path copy = path;
    copy += ".refused";
    std::error_code ec;
    // rename replaces an earlier ".refused" copy. For example, "helper-config.json" becomes
    // "helper-config.json.refused".
    std::filesystem::rename(path, copy, ec);
    if (ec) {
        logger::write_line("[config] refused " + path.string() + " (" + why +
                           "); could not keep a copy: " + ec.message());
        return;
    }
    // The kept copy still holds the old token, so it is limited to its owner.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    logger::write_line("[config] refused " + path.string() + " (" + why + "); kept it as " + copy.string() +
                       ", the page must pair again");
}

void write_to_disk(const std::filesystem::path& path, const HelperConfig& cfg) {
    namespace fs = std::filesystem;
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);  // failure shows up as a failed write below
        // owner_all gives the directory read, write and search rights for its owner only.
        restrict_to_owner(dir, fs::perms::owner_all);
    }

    std::string text;
    // nlohmann's dump throws on a string that is not valid UTF-8. A throw is logged and nothing is
    // written.
    try {
        text = to_file_text(cfg);
    } catch (const std::exception& e) {
        logger::write_line(std::string("[config] serialize failed: ") + e.what());
        return;
    }

    write_file_atomically(path, text);
}

std::optional<HelperConfig> from_file_text(std::string_view text) {
    using nlohmann::json;
    // nlohmann would skip a byte-order mark; the file must hold nothing but the value and blanks.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;

    // UTF-8 is checked by the reader; it refuses anything after the value, NUL bytes included.
    std::vector<std::string> repeated;  // keys of the outermost object given more than once
    auto read = base::read_json_text(text, {.repeated_keys = &repeated});
    if (!read.ok()) return std::nullopt;
    // A known key given twice makes the file unusable; other keys are ignored, repeated or not.
    for (const auto& key : repeated)
        if (key == "token" || key == "lan_mode" || key == "debug_log_until") return std::nullopt;
    const json& doc = read.value;

    HelperConfig cfg;
    const json* token = nullptr;
    const json* lan = nullptr;
    const json* until = nullptr;
    if (doc.is_object()) {
        auto t = doc.find("token");
        auto l = doc.find("lan_mode");
        auto u = doc.find("debug_log_until");
        // In the object form "token" and "lan_mode" must both be present; "debug_log_until" may be
        // left out and then stays 0.
        if (t == doc.end() || l == doc.end()) return std::nullopt;
        token = &*t;
        lan = &*l;
        if (u != doc.end()) until = &*u;
    } else if (doc.is_array()) {
        // The array form is positional: two elements mean token and lan_mode, and a third element
        // is the end time.
        if (doc.size() < 2 || doc.size() > 3) return std::nullopt;
        token = &doc[0];
        lan = &doc[1];
        if (doc.size() == 3) until = &doc[2];
    } else {
        return std::nullopt;
    }
    if (!token->is_string() || !lan->is_boolean()) return std::nullopt;
    cfg.token = token->get<std::string>();
    cfg.lan_mode = lan->get<bool>();
    if (until) {
        if (!is_u64(*until)) return std::nullopt;
        // A non-negative value may arrive as signed or as unsigned. Both are turned into the same
        // unsigned seconds, so 1700000000 reads the same either way.
        cfg.debug_log_until = until->is_number_unsigned() ? until->get<std::uint64_t>()
                                                          : static_cast<std::uint64_t>(until->get<std::int64_t>());
    }
    return cfg;
}

std::string to_file_text(const HelperConfig& cfg) {
    // ordered_json keeps insertion order, so the file always lists token, lan_mode and
    // debug_log_until, indented by two spaces. A file read in array form is written back as an
    // object.
    nlohmann::ordered_json doc;
    doc["token"] = cfg.token;
    doc["lan_mode"] = cfg.lan_mode;
    doc["debug_log_until"] = cfg.debug_log_until;
    return doc.dump(2);
}

}  // namespace config
