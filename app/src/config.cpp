#include "config.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "logger.hpp"
#include "base/clock_seam.hpp"
#include "base/json_read.hpp"
#include "platform/random.hpp"

namespace config {
namespace {

using Clock = std::chrono::system_clock;

struct Store {
    std::mutex mutex;
    HelperConfig cfg;
    // Bumped with every change, under the same lock, so copies can be ordered.
    std::uint64_t generation = 0;
};

Store& store() {
    static Store& s = *new Store();  // lives until the process ends, never destroyed
    return s;
}

// The file path, set once by the first init.
struct ConfigPath {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

ConfigPath& config_path_record() {
    static ConfigPath& p = *new ConfigPath();  // lives until the process ends, never destroyed
    return p;
}

std::optional<std::filesystem::path> config_path() {
    ConfigPath& p = config_path_record();
    std::lock_guard lock(p.mutex);
    return p.path;
}

// Writes of the file are serialised; a copy older than one already written is dropped,
// so overlapping setting changes always leave the newest record in the file.
struct WriteGate {
    std::mutex mutex;
    std::uint64_t written_generation = 0;
};

WriteGate& write_gate() {
    static WriteGate& g = *new WriteGate();  // lives until the process ends, never destroyed
    return g;
}

base::ClockSeam<Clock>& clock_seam() {
    static auto& c = *new base::ClockSeam<Clock>();  // never destroyed
    return c;
}

std::uint64_t unix_now() {
    const Clock::time_point now = clock_seam().now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string os_error_text(int err) { return std::system_category().message(err); }

std::string generate_token() {
    std::array<std::byte, 32> bytes;
    platform::random_bytes(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        auto v = std::to_integer<unsigned>(b);
        token += kHex[v >> 4];
        token += kHex[v & 0xf];
    }
    return token;
}

}  // namespace

// Sets the permission bits exactly; a failure is logged and otherwise ignored.
void restrict_to_owner(const std::filesystem::path& path, std::filesystem::perms mode) {
    std::error_code ec;
    std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace, ec);
    if (ec)
        logger::write_line("[config] could not restrict " + path.string() + ": " + ec.message());
}

// Replaces the file atomically: a private temporary in the same directory is written,
// flushed to disk and renamed over the target, so a crash or a concurrent reader never
// sees a half-written file and the pairing token is never lost to a torn write.
void write_to_disk(const std::filesystem::path& path, const HelperConfig& cfg) {
    namespace fs = std::filesystem;
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);  // failure shows up as a failed write below
        restrict_to_owner(dir, fs::perms::owner_all);
    }

    std::string text;
    try {
        text = to_file_text(cfg);
    } catch (const std::exception& e) {
        logger::write_line(std::string("[config] serialize failed: ") + e.what());
        return;
    }

    std::string tmpl = (dir.empty() ? fs::path(".") : dir) / ("." + path.filename().string() + ".XXXXXX");
    std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
    tmp_name.push_back('\0');
    int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);  // created with permission bits 0600
    if (fd < 0) {
        logger::write_line("[config] write failed: " + os_error_text(errno));
        return;
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp_name.data());
        logger::write_line("[config] write failed: " + os_error_text(err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp_name.data());
        logger::write_line("[config] write failed: " + os_error_text(err));
        return;
    }
    if (::rename(tmp_name.data(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_name.data());
        logger::write_line("[config] write failed: " + os_error_text(err));
        return;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }

    restrict_to_owner(path, fs::perms::owner_read | fs::perms::owner_write);
}

namespace {

// Writes a copy taken at `generation` unless a newer copy has already been written.
void persist(const std::filesystem::path& path, const HelperConfig& copy, std::uint64_t generation) {
    WriteGate& gate = write_gate();
    std::lock_guard lock(gate.mutex);
    if (generation < gate.written_generation)
        return;
    gate.written_generation = generation;
    write_to_disk(path, copy);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(buf).str();
}

bool is_u64(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Why the reader refused a file, in a few words for the log line. Reads SAX events only, so
// nothing of the file is built in memory, and names no value: the token is never logged.
std::string refusal_reason(std::string_view text) {
    using nlohmann::json;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return "a byte-order mark before the value";

    struct Shape : nlohmann::json_sax<json> {
        int depth = 0;
        char top = 0;               // 'o' object, 'a' array, 'v' any other value
        std::size_t elements = 0;   // members of the outermost array
        std::string current;        // the current key of the outermost object
        std::vector<std::pair<std::string, std::string>> members;  // (key or index, kind)
        std::optional<std::size_t> error_at;

        bool member(const char* kind) {
            if (depth == 0) {
                top = 'v';
            } else if (depth == 1) {
                members.emplace_back(top == 'a' ? std::to_string(elements++) : current, kind);
            }
            return true;
        }
        bool open(char kind) {
            if (depth == 0) top = kind;
            else member(kind == 'o' ? "object" : "array");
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
        bool end_object() override { return --depth, true; }
        bool end_array() override { return --depth, true; }
        bool key(string_t& k) override {
            if (depth == 1) current = k;
            return true;
        }
        bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
            error_at = position;
            return false;
        }
    } shape;
    json::sax_parse(text.begin(), text.end(), &shape, json::input_format_t::json, /*strict=*/true);
    if (shape.error_at)
        return "not well-formed JSON at byte " + std::to_string(*shape.error_at);
    if (shape.top != 'o' && shape.top != 'a')
        return "the value is neither an object nor an array";
    if (shape.top == 'a' && (shape.elements < 2 || shape.elements > 3))
        return "an array of " + std::to_string(shape.elements) + " elements, not 2 or 3";

    const std::array<std::pair<std::string, std::string>, 3> fields = {{
        {shape.top == 'a' ? "0" : "token", "\"token\""},
        {shape.top == 'a' ? "1" : "lan_mode", "\"lan_mode\""},
        {shape.top == 'a' ? "2" : "debug_log_until", "\"debug_log_until\""},
    }};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [at, name] = fields[i];
        std::vector<std::string> kinds;
        for (const auto& [k, kind] : shape.members)
            if (k == at) kinds.push_back(kind);
        if (kinds.size() > 1) return name + " is given twice";
        if (kinds.empty()) {
            if (i < 2) return name + " is missing";
            continue;
        }
        if (i == 0 && kinds[0] != "string") return name + " is not a string";
        if (i == 1 && kinds[0] != "boolean") return name + " is not true or false";
        if (i == 2 && kinds[0] != "unsigned") return name + " is not a non-negative 64-bit integer";
    }
    return "it breaks the file's rules";
}

// Moves a refused file aside to "<name>.refused" (replacing an older copy) before the new one is
// written, so its settings and token can still be looked up, and says so in the log.
void keep_refused(const std::filesystem::path& path, const std::string& why) {
    std::filesystem::path copy = path;
    copy += ".refused";
    std::error_code ec;
    std::filesystem::rename(path, copy, ec);
    if (ec) {
        logger::write_line("[config] refused " + path.string() + " (" + why + "); could not keep a copy: " +
                           ec.message());
        return;
    }
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    logger::write_line("[config] refused " + path.string() + " (" + why + "); kept it as " + copy.string() +
                       ", the page must pair again");
}

}  // namespace

void init(const std::filesystem::path& directory) {
    std::filesystem::path path = directory / "helper-config.json";
    {
        ConfigPath& p = config_path_record();
        std::lock_guard lock(p.mutex);
        if (!p.path)
            p.path = path;
    }

    // A missing, unreadable or unusable file starts from the defaults and gets a new token;
    // a usable file with a token is taken as it is and not rewritten.
    HelperConfig cfg;
    bool fresh_token = true;
    std::optional<std::string> refused;  // why a file that is there was not taken
    if (auto text = read_file(path)) {
        if (auto parsed = from_file_text(*text)) {
            cfg = std::move(*parsed);
            if (!cfg.token.empty()) {
                fresh_token = false;
                logger::write_line(std::string("[config] loaded helper config (lan_mode=") +
                                   (cfg.lan_mode ? "true" : "false") + ")");
            }
        } else {
            refused = refusal_reason(*text);
        }
    } else if (std::error_code ec; std::filesystem::symlink_status(path, ec).type() !=
                                       std::filesystem::file_type::not_found && !ec) {
        refused = "it could not be read";
    }
    // Failure policy: a refused file is not lost with its token; it is kept beside the new one.
    if (refused)
        keep_refused(path, *refused);
    if (fresh_token) {
        cfg.token = generate_token();
        logger::write_line("[config] first run: generated a new pairing token");
    }

    std::uint64_t generation;
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        s.cfg = cfg;
        generation = ++s.generation;
    }
    if (fresh_token)
        persist(path, cfg, generation);
}

std::string token() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.cfg.token;
}

bool lan_mode() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.cfg.lan_mode;
}

namespace {
// Changes the record under its lock, then writes the changed copy to the file (when there is one)
// after the lock is let go; the generation keeps an older copy from overwriting a newer one.
template <class Change>
void change_and_persist(Change&& change) {
    HelperConfig copy;
    std::uint64_t generation;
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        change(s.cfg);
        copy = s.cfg;
        generation = ++s.generation;
    }
    if (auto path = config_path())
        persist(*path, copy, generation);
}
}  // namespace

void set_lan_mode(bool on) {
    change_and_persist([on](HelperConfig& cfg) { cfg.lan_mode = on; });
    logger::write_line(std::string("[config] lan_mode set to ") + (on ? "true" : "false") +
                       " (applies on next restart)");
}

std::uint64_t set_debug_logging(std::uint64_t minutes) {
    std::uint64_t until = minutes == 0 ? 0 : unix_now() + std::min<std::uint64_t>(minutes, 120) * 60;
    change_and_persist([until](HelperConfig& cfg) { cfg.debug_log_until = until; });
    logger::write_line(std::string("[config] request-body logging ") + (until != 0 ? "enabled" : "disabled"));
    return until;
}

bool debug_logging_active() {
    std::uint64_t until;
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        until = s.cfg.debug_log_until;
    }
    return unix_now() < until;
}

std::optional<HelperConfig> from_file_text(std::string_view text) {
    using nlohmann::json;
    // nlohmann would skip a byte-order mark; the file must hold nothing but the value and blanks.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return std::nullopt;

    // Tracks the keys of the outermost object: a known key given twice makes the file unusable.
    struct KnownKeys : base::JsonWatch {
        int depth = 0;
        bool duplicate = false;
        bool seen[3] = {false, false, false};
        void open(bool) override { ++depth; }
        void close() override { --depth; }
        void key(const std::string& key) override {
            static constexpr std::string_view kKeys[3] = {"token", "lan_mode", "debug_log_until"};
            if (depth != 1) return;
            for (int i = 0; i < 3; ++i) {
                if (key == kKeys[i]) {
                    if (seen[i]) duplicate = true;
                    seen[i] = true;
                }
            }
        }
    } keys;

    // UTF-8 is checked by the reader; it refuses anything after the value, NUL bytes included.
    auto read = base::read_json_text(text, &keys);
    if (!read.ok() || keys.duplicate)
        return std::nullopt;
    const json& doc = read.value;

    HelperConfig cfg;
    const json* token = nullptr;
    const json* lan = nullptr;
    const json* until = nullptr;
    if (doc.is_object()) {
        auto t = doc.find("token");
        auto l = doc.find("lan_mode");
        auto u = doc.find("debug_log_until");
        if (t == doc.end() || l == doc.end())
            return std::nullopt;
        token = &*t;
        lan = &*l;
        if (u != doc.end())
            until = &*u;
    } else if (doc.is_array()) {
        if (doc.size() < 2 || doc.size() > 3)
            return std::nullopt;
        token = &doc[0];
        lan = &doc[1];
        if (doc.size() == 3)
            until = &doc[2];
    } else {
        return std::nullopt;
    }
    if (!token->is_string() || !lan->is_boolean())
        return std::nullopt;
    cfg.token = token->get<std::string>();
    cfg.lan_mode = lan->get<bool>();
    if (until) {
        if (!is_u64(*until))
            return std::nullopt;
        cfg.debug_log_until = until->is_number_unsigned() ? until->get<std::uint64_t>()
                                                          : static_cast<std::uint64_t>(until->get<std::int64_t>());
    }
    return cfg;
}

std::string to_file_text(const HelperConfig& cfg) {
    nlohmann::ordered_json doc;
    doc["token"] = cfg.token;
    doc["lan_mode"] = cfg.lan_mode;
    doc["debug_log_until"] = cfg.debug_log_until;
    return doc.dump(2);
}

}  // namespace config

namespace config::testing {

void set_clock(std::function<std::chrono::system_clock::time_point()> now) {
    clock_seam().set(std::move(now));
}

HelperConfig snapshot() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.cfg;
}

void forget_store() {
    {
        std::lock_guard lock(write_gate().mutex);
        write_gate().written_generation = 0;
    }
    {
        ConfigPath& p = config_path_record();
        std::lock_guard lock(p.mutex);
        p.path.reset();
    }
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        s.cfg = HelperConfig{};
        s.generation = 0;
    }
    clock_seam().set({});
}

}  // namespace config::testing
