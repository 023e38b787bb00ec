#include "logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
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

// The log file, chosen from HOME by the first line; absent for the whole process when HOME gives
// no path or the file cannot be opened.
struct LogFile {
    std::mutex mutex;
    bool chosen = false;
    std::optional<FileSink> sink;
};

LogFile& log_file() {
    static LogFile& f = *new LogFile();  // lives until the process ends, never destroyed
    return f;
}

constexpr std::string_view CLIP_MARK = "\xE2\x80\xA6[+";  // "…[+{n}B]"

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
    const char* home = std::getenv("HOME");
    // An empty or relative HOME counts as none: the log never lands under the working directory.
    if (!home || home[0] != '/')
        return std::nullopt;
    return std::filesystem::path(home) / "Library/Logs/Sorvalinth/helper.log";
}

void write_line(std::string_view message) {
    std::string line = format_line(std::chrono::system_clock::now(), message);
    std::string terminated = line + "\n";

    // Standard output is serialised by stdio's own lock; a failed write is ignored.
    flockfile(stdout);
    std::fwrite(terminated.data(), 1, terminated.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);

    {
        LogFile& file = log_file();
        std::lock_guard lock(file.mutex);
        if (!file.chosen) {
            file.chosen = true;
            if (auto path = log_file_path()) file.sink.emplace(*path, LOG_FILE_LIMIT);
        }
        if (file.sink)
            file.sink->append(line);  // unbuffered: complete in the file on return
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

std::string clip(std::string_view text, std::size_t max) {
    if (text.size() <= max)
        return std::string(text);
    std::string out(text.substr(0, max));
    out += CLIP_MARK;
    out += std::to_string(text.size() - max);
    out += "B]";
    return out;
}

namespace testing {

void forget_lines_and_file() {
    {
        LogFile& file = log_file();
        std::lock_guard lock(file.mutex);
        file.sink.reset();
        file.chosen = false;
    }
    Ring& r = ring();
    std::lock_guard lock(r.mutex);
    r.slots.clear();
    r.head = 0;
}

}  // namespace testing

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

FileSink::FileSink(std::filesystem::path path, std::uintmax_t limit, WriteFn write)
    : path_(std::move(path)), limit_(limit), write_(std::move(write)) {
    open();
}

FileSink::~FileSink() {
    if (fd_ >= 0)
        ::close(fd_);
}

void FileSink::open() {
    // A missing directory that cannot be made shows up as a failed open below.
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    // No file when the open fails: nothing retries it and nothing reports it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    size_ = 0;
    torn_ = false;
    if (fd_ < 0)
        return;
    struct stat st {};
    if (::fstat(fd_, &st) == 0)
        size_ = static_cast<std::uintmax_t>(st.st_size);
    // A file that an earlier run left inside a line gets its next line on a line of its own.
    if (size_ > 0) {
        int rd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        char last = '\n';
        if (rd >= 0) {
            if (::pread(rd, &last, 1, static_cast<off_t>(size_ - 1)) != 1)
                last = '\n';
            ::close(rd);
        }
        torn_ = last != '\n';
    }
}

// Failure policy: the file is renamed to "<name>.1" (an older one is replaced) and a new file
// begins, so the newest lines are always kept and the two files stay within twice the limit.
// When the rename fails the file is emptied in place instead, which keeps the bound; when the
// new file cannot be opened the log goes on without a file, as after a failed first open.
void FileSink::rotate() {
    std::filesystem::path aside = path_;
    aside += ".1";
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        if (::ftruncate(fd_, 0) == 0)
            torn_ = false;
        size_ = 0;  // counted afresh either way, so a file that refuses both is not retried per line
        return;
    }
    ::close(fd_);
    fd_ = -1;
    open();
}

ssize_t FileSink::write_some(const char* data, std::size_t size) {
    return write_ ? write_(fd_, data, size) : ::write(fd_, data, size);
}

void FileSink::append(std::string_view line) {
    if (fd_ < 0)
        return;
    if (size_ > 0 && size_ + line.size() + 1 > limit_) {
        rotate();
        if (fd_ < 0)
            return;
    }
    std::string data;
    data.reserve(line.size() + 2);
    if (torn_)
        data.push_back('\n');  // ends the line that a failed write left unfinished
    data += line;
    data.push_back('\n');

    // Failure policy: a failed write (a full disk) gives up on this line and never retries it,
    // so no line is written twice; what of it reached the file is ended by the next line.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write_some(data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    size_ += done;
    if (done > 0)
        torn_ = data[done - 1] != '\n';
}

}  // namespace logger
