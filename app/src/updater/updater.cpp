#include "updater/updater.hpp"

#include <atomic>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "app_info.hpp"
#include "base/json_read.hpp"
#include "log/logger.hpp"

namespace updater {
namespace {

using nlohmann::json;

constexpr long kRequestTimeoutMs = 10000;  // the whole request: connect, TLS, headers, body
constexpr const char* kManifestPath = "/helper/latest.json";

struct StatusRecord {
    std::mutex mutex;
    UpdateStatus status;
};

// Bumped by forget_status: the loops started before it end.
std::atomic<std::uint64_t>& loop_era() {
    static auto* era = new std::atomic<std::uint64_t>(0);
    return *era;
}

// Never destroyed: the loop's thread may still run while the process exits.
StatusRecord& status_record() {
    static auto* record = new StatusRecord;
    return *record;
}

std::string user_agent() { return std::string("SorvalinthHelper/") + APP_VERSION; }

// The standard reason phrase of a status, or empty for a status that has none.
std::string reason_phrase(long code) {
    if (code < 100 || code > 999) return {};
    const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
    // Beast answers this text for every status outside its table.
    if (phrase == "<unknown-status>") return {};
    return std::string(phrase);
}

// ---- manifest reader -------------------------------------------------------------------

struct ReadError {
    std::string message;
};

// Reads the text and refuses a key that appears twice in one object, anywhere.
json parse_strict(std::string_view body) {
    std::vector<std::string> repeated;  // in text order: the first one is named
    auto read = base::read_json_text(body, {.repeated_keys = &repeated, .repeated_in_every_object = true});
    if (!read.ok()) throw ReadError{read.error};
    if (!repeated.empty()) throw ReadError{"duplicate key \"" + repeated.front() + "\""};
    return std::move(read.value);
}

std::string type_of(const json& v) { return v.type_name(); }

std::string string_value(const json& v, const std::string& what) {
    if (!v.is_string()) throw ReadError{"invalid type for " + what + ": " + type_of(v) + ", expected string"};
    return v.get<std::string>();
}

// An object with the given keys, or an array of exactly their values in that order.
std::vector<const json*> fields(const json& v, const std::vector<std::string>& keys, const std::string& what) {
    std::vector<const json*> out;
    if (v.is_object()) {
        for (const auto& key : keys) {
            auto it = v.find(key);
            if (it == v.end()) throw ReadError{"missing key \"" + key + "\" in " + what};
            out.push_back(&*it);
        }
    } else if (v.is_array()) {
        if (v.size() != keys.size())
            throw ReadError{"invalid length " + std::to_string(v.size()) + " for " + what + ", expected " +
                            std::to_string(keys.size())};
        for (const auto& item : v) out.push_back(&item);
    } else {
        throw ReadError{"invalid type for " + what + ": " + type_of(v) + ", expected object"};
    }
    return out;
}

// ---- HTTPS fetch -----------------------------------------------------------------------

struct Fetch {
    std::string body;
    long status = 0;
    bool headers_done = false;  // a complete final header block arrived
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Fetch*>(user)->body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* fetch = static_cast<Fetch*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx block may come before the final one.
        fetch->headers_done = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                code = code * 10 + (line[i] - '0');
            fetch->status = code;
        }
    } else if ((line == "\r\n" || line == "\n") && fetch->status >= 200) {
        fetch->headers_done = true;
    }
    return size * count;
}

void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};

std::string curl_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) text += std::string(": ") + detail;
    return text;
}

// Names under the reserved top-level domains of RFC 2606 never resolve; the default build's
// release host is one of them, so the check fails at once instead of asking a name server.
bool reserved_host(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return false;
    std::string_view host = url.substr(start + 3);
    host = host.substr(0, host.find_first_of(":/?#"));
    for (std::string_view tld : {".example", ".invalid", ".test"}) {
        if (host.ends_with(tld) || host == tld.substr(1)) return true;
    }
    return false;
}

// A detached thread sleeping for the given time; the process may end while it waits.
void wait_for(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t index = 0;
    std::size_t pos = 0;
    for (;;) {
        if (index == 3) return std::nullopt;
        if (pos < text.size() && text[pos] == '+') ++pos;
        std::size_t start = pos;
        std::uint64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
            if (value > 0xFFFFFFFFull) return std::nullopt;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        parts[index++] = static_cast<std::uint32_t>(value);
        if (pos == text.size()) break;
        if (text[pos] != '.') return std::nullopt;
        ++pos;
    }
    if (index != 3) return std::nullopt;
    return Version{parts[0], parts[1], parts[2]};
}

std::optional<Manifest> parse_manifest(std::string_view body, std::string& error) {
    try {
        json doc = parse_strict(body);
        auto top = fields(doc, {"version", "downloads"}, "the manifest");
        auto urls = fields(*top[1], {"macos", "windows", "linux"}, "\"downloads\"");
        Manifest m;
        m.version = string_value(*top[0], "\"version\"");
        m.downloads.macos = string_value(*urls[0], "\"downloads\".\"macos\"");
        m.downloads.windows = string_value(*urls[1], "\"downloads\".\"windows\"");
        m.downloads.linux = string_value(*urls[2], "\"downloads\".\"linux\"");
        return m;
    } catch (const ReadError& e) {
        error = e.message;
    } catch (const json::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

UpdateStatus current_status() {
    auto& record = status_record();
    std::lock_guard lock(record.mutex);
    return record.status;
}

void forget_status() {
    ++loop_era();
    {
        StatusRecord& r = status_record();
        std::lock_guard lock(r.mutex);
        r.status = UpdateStatus{};
    }
    endpoint() = Endpoint{std::string("https://") + APP_RELEASE_HOST, {}};
    loop_timing() = LoopTiming{};
}

Endpoint& endpoint() {
    static auto* value = new Endpoint{std::string("https://") + APP_RELEASE_HOST, {}};
    return *value;
}

LoopTiming& loop_timing() {
    static LoopTiming timing;
    return timing;
}

bool check_once() {
    curl_global_once();
    // Failure policy: every failure is logged once with its "[updater]" line and ends this
    // check with false; the status stays as it was and nothing is retried before the next pass.
    EasyHandle easy;
    if (!easy.handle) {
        logger::write_line("[updater] client build failed: curl_easy_init returned no handle");
        return false;
    }
    const std::string url = endpoint().base_url + kManifestPath;
    const std::string ca_file = endpoint().ca_file;
    const std::string agent = user_agent();
    char detail[CURL_ERROR_SIZE] = {0};
    Fetch fetch;
    CURL* h = easy.handle;
    CURLcode setup = CURLE_OK;
    auto set = [&](auto option, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");  // no plain http, and no redirect can change that
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, detail);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &fetch);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &fetch);
    if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
    if (setup != CURLE_OK) {
        logger::write_line("[updater] client build failed: " + curl_error(setup, nullptr));
        return false;
    }

    if (reserved_host(url)) {
        logger::write_line(
            "[updater] manifest fetch failed: Could not resolve host: reserved domain, never looked up (" + url + ")");
        return false;
    }
    CURLcode result = curl_easy_perform(h);
    if (!fetch.headers_done) {
        // No response: no connection, a TLS failure, or the time-out before the headers.
        if (result == CURLE_OK) result = CURLE_GOT_NOTHING;
        logger::write_line("[updater] manifest fetch failed: " + curl_error(result, detail) + " (" + url + ")");
        return false;
    }
    if (fetch.status < 200 || fetch.status > 299) {
        const std::string reason = reason_phrase(fetch.status);
        logger::write_line("[updater] manifest returned HTTP " + std::to_string(fetch.status) +
                           (reason.empty() ? std::string() : " " + reason));
        return false;
    }
    if (result != CURLE_OK) {
        // The headers came, the body did not: a broken connection or the time-out.
        logger::write_line("[updater] manifest parse failed: error reading body: " + curl_error(result, detail));
        return false;
    }
    std::string error;
    auto manifest = parse_manifest(fetch.body, error);
    if (!manifest) {
        logger::write_line("[updater] manifest parse failed: " + error);
        return false;
    }

    auto latest = parse_version(manifest->version);
    auto running = parse_version(APP_VERSION);
    auto& record = status_record();
    if (latest && running && *latest > *running) {
        logger::write_line("[updater] new release v" + manifest->version + " available, download " +
                           manifest->downloads.macos);
        std::lock_guard lock(record.mutex);
        bool changed = record.status.latest_version != manifest->version;
        record.status.latest_version = manifest->version;
        record.status.download_url = manifest->downloads.macos;
        return changed;
    }
    logger::write_line(std::string("[updater] up to date (current ") + APP_VERSION + ", latest " + manifest->version +
                       ")");
    std::lock_guard lock(record.mutex);
    bool changed = record.status.latest_version.has_value();
    record.status = UpdateStatus{};
    return changed;
}

void spawn_loop(std::function<void()> on_change) {
    const LoopTiming timing = loop_timing();
    const std::uint64_t era = loop_era().load();
    std::thread([on_change = std::move(on_change), timing, era] {
        // A loop of an earlier era (before forget_status) ends at its next step.
        auto current = [era] { return loop_era().load() == era; };
        for (;;) {
            wait_for(timing.first_wait);
            if (!current()) return;
            if (check_once() && on_change && current()) on_change();
            wait_for(timing.period);
            if (!current()) return;
        }
    }).detach();
}

void spawn_check(std::function<void()> on_change) {
    std::thread([on_change = std::move(on_change)] {
        if (check_once() && on_change) on_change();
    }).detach();
}

}  // namespace updater
