#include "config/config.hpp"

#include <array>
#include <cstddef>
#include <mutex>

#include "base/clock_seam.hpp"
#include "config/config_file.hpp"
#include "log/logger.hpp"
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

// Writes a copy taken at `generation` unless a newer copy has already been written.
void persist(const std::filesystem::path& path, const HelperConfig& copy, std::uint64_t generation) {
    WriteGate& gate = write_gate();
    std::lock_guard lock(gate.mutex);
    if (generation < gate.written_generation) return;
    gate.written_generation = generation;
    write_to_disk(path, copy);
}

}  // namespace

void init(const std::filesystem::path& directory) {
    std::filesystem::path path = directory / "helper-config.json";
    {
        ConfigPath& p = config_path_record();
        std::lock_guard lock(p.mutex);
        if (!p.path) p.path = path;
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
    } else if (std::error_code ec;
               std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
        refused = "it could not be read";
    }
    // Failure policy: a refused file is not lost with its token; it is kept beside the new one.
    if (refused) keep_refused(path, *refused);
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
    if (fresh_token) persist(path, cfg, generation);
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
    if (auto path = config_path()) persist(*path, copy, generation);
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

}  // namespace config

namespace config::testing {

void set_clock(std::function<std::chrono::system_clock::time_point()> now) { clock_seam().set(std::move(now)); }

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
