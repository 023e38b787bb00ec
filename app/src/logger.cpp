#include "logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace logger {
namespace {

constexpr std::size_t kRingCapacity = 500;

// Fixed-capacity ring of the latest lines: the storage is reserved once and never grows.
struct Ring {
    std::mutex mutex;
    std::vector<std::string> slots;  // oldest at index `head` once the ring is full
    std::size_t head = 0;

    Ring() { slots.reserve(kRingCapacity); }

    void push(std::string line) {
        if (slots.size() < kRingCapacity) {
            slots.push_back(std::move(line));
        } else {
            slots[head] = std::move(line);
            head = (head + 1) % kRingCapacity;
        }
    }

    std::vector<std::string> last(std::size_t n) const {
        std::size_t count = std::min(n, slots.size());
        std::vector<std::string> out;
        out.reserve(count);
        std::size_t start = slots.size() - count;
        for (std::size_t i = start; i < slots.size(); ++i)
            out.push_back(slots[(head + i) % slots.size()]);
        return out;
    }
};

Ring& ring() {
    static Ring& r = *new Ring();  // lives until the process ends, never destroyed
    return r;
}

// The log file, chosen from HOME on first use and kept open (or absent) for the whole process.
struct LogFile {
    std::mutex mutex;
    int fd = -1;

    LogFile() {
        auto path = log_file_path();
        if (!path)
            return;
        // A missing directory that cannot be made shows up as a failed open below.
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        // No file when the open fails: nothing retries it and nothing reports it.
        fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
};

LogFile& log_file() {
    static LogFile& f = *new LogFile();  // lives until the process ends, never destroyed
    return f;
}

// Writes the whole buffer; an error gives up on this line only.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
    const char* home = std::getenv("HOME");
    if (!home)
        return std::nullopt;
    return std::filesystem::path(home) / "Library/Logs/Sorvalinth/helper.log";
}

void write_line(std::string_view message) {
    std::string line = testing::format_line(std::chrono::system_clock::now(), message);
    std::string terminated = line + "\n";

    // Standard output is serialised by stdio's own lock; a failed write is ignored.
    flockfile(stdout);
    std::fwrite(terminated.data(), 1, terminated.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);

    {
        LogFile& file = log_file();
        std::lock_guard lock(file.mutex);
        if (file.fd >= 0)
            write_all(file.fd, terminated);  // unbuffered: complete in the file on return
    }

    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    r.push(std::move(line));
}

std::vector<std::string> recent(std::size_t n) {
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    return r.last(n);
}

}  // namespace logger

namespace logger::testing {

std::string format_line(std::chrono::system_clock::time_point when, std::string_view message) {
    using namespace std::chrono;
    // Truncated to whole milliseconds; a clock before 1970 counts as the epoch itself.
    long long ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    if (ms < 0)
        ms = 0;
    long long s = ms / 1000;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lldU", (s / 3600) % 24, (s / 60) % 60,
                  s % 60, ms % 1000);
    std::string line;
    line.reserve(std::char_traits<char>::length(stamp) + message.size() + 3);
    line += '[';
    line += stamp;
    line += "] ";
    line += message;
    return line;
}

}  // namespace logger::testing
