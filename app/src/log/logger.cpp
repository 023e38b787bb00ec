#include "log/logger.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logger {
namespace {

constexpr std::size_t kRingCapacity = 500;

// Fixed-capacity ring of the latest lines: the storage is made once and never grows. Each line
// takes the next number and its slot; writers wait for one another only on one slot, never across
// the whole ring.
struct Ring {
    struct Slot {
        std::mutex mutex;
        std::uint64_t number = 0;  // of the line in the slot; 0 for none
        std::string line;
    };
    std::array<Slot, kRingCapacity> slots;
    std::atomic<std::uint64_t> next{1};   // the number of the next line
    std::atomic<std::uint64_t> first{1};  // lines before it are forgotten

    void push(std::string line) {
        const std::uint64_t number = next.fetch_add(1);
        Slot& slot = slots[number % kRingCapacity];
        std::lock_guard lock(slot.mutex);
        if (slot.number < number) {  // a newer line that went round the ring stays
            slot.number = number;
            slot.line = std::move(line);
        }
    }

    std::vector<std::string> last(std::size_t n) {
        const std::uint64_t end = next.load();
        const std::uint64_t begin = std::max(
            {first.load(), end - std::min<std::uint64_t>(end, kRingCapacity), end - std::min<std::uint64_t>(end, n)});
        std::vector<std::string> out;
        out.reserve(end - begin);
        for (std::uint64_t number = begin; number < end; ++number) {
            Slot& slot = slots[number % kRingCapacity];
            std::lock_guard lock(slot.mutex);
            if (slot.number == number) out.push_back(slot.line);  // else not written yet, or overwritten
        }
        return out;
    }

    void forget() {
        first = next.load();
        for (Slot& slot : slots) {
            std::lock_guard lock(slot.mutex);
            slot.line.clear();
            slot.line.shrink_to_fit();
        }
    }
};

Ring& ring() {
    static Ring& r = *new Ring();  // lives until the process ends, never destroyed
    return r;
}

// The log file, chosen from HOME by the first line; absent for the whole process when HOME gives
// no path or the file cannot be opened.
struct LogFile {
    std::shared_mutex mutex;  // shared by writers; held alone only to choose or forget the file
    bool chosen = false;
    std::optional<FileSink> sink;
};

LogFile& log_file() {
    static LogFile& f = *new LogFile();  // lives until the process ends, never destroyed
    return f;
}

constexpr std::string_view CLIP_MARK = "\xE2\x80\xA6[+";  // "…[+{n}B]"

// The time stamp that format_line puts before every message: "[HH:MM:SS.mmmU] ".
constexpr std::size_t STAMP_SIZE = 16;

// The ring's copy of a line: whole while its message has at most RING_MESSAGE_LIMIT bytes, else
// cut there like a peer text, never inside a UTF-8 sequence (the status page shows these lines
// as text). Standard output and the file get the whole line.
std::string for_ring(std::string line) {
    if (line.size() <= STAMP_SIZE + RING_MESSAGE_LIMIT) return line;
    std::size_t keep = STAMP_SIZE + RING_MESSAGE_LIMIT;
    while (keep > STAMP_SIZE && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    return clip(line, keep);
}

// Standard output. A line of at most PIPE_BUF bytes goes out in one write, which the system keeps
// whole even on a pipe, so such lines only share a hold; a longer one, which a pipe may split, is
// written alone. A failed write is ignored.
void write_stdout(std::string_view data) {
    static std::shared_mutex& alone = *new std::shared_mutex();  // never destroyed
    auto write_all = [data] {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    if (data.size() <= PIPE_BUF) {
        std::shared_lock lock(alone);
        write_all();
    } else {
        std::unique_lock lock(alone);
        write_all();
    }
}

// The lines that a thread holds back (see hold_lines_on_this_thread); a thread holds none while
// it has no `request_flush`.
struct Held {
    std::function<void()> request_flush;
    std::string text;  // terminated lines, oldest first
    bool flush_requested = false;
};

thread_local Held held;

// A thread's held-back lines go out before they reach this size.
constexpr std::size_t HELD_LIMIT = 64 * 1024;

// Standard output and the file (the latter chosen from HOME by the first line).
void write_out(std::string_view terminated) {
    write_stdout(terminated);
    LogFile& file = log_file();
    std::shared_lock lock(file.mutex);
    if (!file.chosen) {
        lock.unlock();
        {
            std::unique_lock choose(file.mutex);
            if (!file.chosen) {
                file.chosen = true;
                if (auto path = log_file_path()) file.sink.emplace(*path, LOG_FILE_LIMIT);
            }
        }
        lock.lock();
    }
    if (file.sink) file.sink->append_terminated(terminated);  // unbuffered: complete in the file on return
}

// Makes the directory and those above it that are missing, each 0700 (less the umask); those
// that exist are left as they are.
void make_missing_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    if (dir.parent_path() != dir) make_missing_directories(dir.parent_path());
    (void)::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
    const char* home = std::getenv("HOME");
    // An empty or relative HOME counts as none: the log never lands under the working directory.
    if (!home || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / "Library/Logs/Sorvalinth/helper.log";
}

void write_line(std::string_view message) {
    std::string line = format_line(std::chrono::system_clock::now(), message);
    line.push_back('\n');
    if (held.request_flush) {
        held.text += line;
        if (held.text.size() >= HELD_LIMIT) {
            flush_this_thread();
        } else if (!held.flush_requested) {
            held.flush_requested = true;
            held.request_flush();
        }
    } else {
        write_out(line);
    }
    line.pop_back();
    ring().push(for_ring(std::move(line)));
}

void hold_lines_on_this_thread(std::function<void()> request_flush) { held.request_flush = std::move(request_flush); }

void flush_this_thread() {
    if (held.text.empty()) return;
    held.flush_requested = false;
    write_out(held.text);  // writes no line itself, so nothing is added meanwhile
    held.text.clear();
    if (held.text.capacity() > HELD_LIMIT)
        held.text.shrink_to_fit();  // after one very long line; the usual storage is kept
}

std::vector<std::string> recent(std::size_t n) { return ring().last(n); }

std::string clip(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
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
        std::unique_lock lock(file.mutex);
        file.sink.reset();
        file.chosen = false;
    }
    ring().forget();
}

}  // namespace testing

std::string format_line(std::chrono::system_clock::time_point when, std::string_view message) {
    using namespace std::chrono;
    // Truncated to whole milliseconds; a clock before 1970 counts as the epoch itself.
    long long ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    if (ms < 0) ms = 0;
    const long long s = ms / 1000;
    // "[HH:MM:SS.mmmU] ", written digit by digit (this runs for every line).
    char stamp[] = "[00:00:00.000U] ";
    auto put = [&stamp](std::size_t at, long long value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            stamp[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(1, (s / 3600) % 24, 2);
    put(4, (s / 60) % 60, 2);
    put(7, s % 60, 2);
    put(10, ms % 1000, 3);
    static_assert(sizeof stamp - 1 == STAMP_SIZE);
    std::string line;
    line.reserve(sizeof stamp - 1 + message.size() + 1);
    line.append(stamp, sizeof stamp - 1);
    line += message;
    return line;
}

FileSink::FileSink(std::filesystem::path path, std::uintmax_t limit, WriteFn write)
    : path_(std::move(path)), limit_(limit), write_(std::move(write)) {
    open();
}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileSink::is_open() const {
    std::shared_lock lock(files_);
    return fd_ >= 0;
}

void FileSink::open() {
    // The file holds peer addresses, user agents and, while body logging is on, request bodies:
    // like the configuration it is its owner's alone. The directories made for it are 0700, its
    // own directory and the file are set to 0700 and 0600 also when an earlier run left them
    // open to others. A failure to set the bits is ignored; a missing directory that cannot be
    // made shows up as a failed open below.
    make_missing_directories(path_.parent_path());
    if (!path_.parent_path().empty()) (void)::chmod(path_.parent_path().c_str(), 0700);
    // No file when the open fails: nothing retries it and nothing reports it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    size_ = 0;
    torn_ = false;
    if (fd_ < 0) return;
    (void)::fchmod(fd_, 0600);
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
    taken_ = size_.load();
    // A file that an earlier run left inside a line gets its next line on a line of its own.
    if (size_ > 0) {
        int rd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        char last = '\n';
        if (rd >= 0) {
            if (::pread(rd, &last, 1, static_cast<off_t>(size_ - 1)) != 1) last = '\n';
            ::close(rd);
        }
        torn_ = last != '\n';
    }
}

bool FileSink::reserve(std::uintmax_t n) {
    std::uintmax_t size = size_.load();
    do {
        if (size > 0 && size + n > limit_) return false;
    } while (!size_.compare_exchange_weak(size, size + n));
    return true;
}

// Failure policy: the file is renamed to "<name>.1" (an older one is replaced) and a new file
// begins, so the newest lines are always kept and the two files stay within twice the limit.
// When the rename fails the file is emptied in place instead, which keeps the bound; when the
// new file cannot be opened the log goes on without a file, as after a failed first open.
// Called with the files held alone; a writer that found the file full just before another one
// moved it aside finds room now and does nothing.
void FileSink::rotate(std::uintmax_t n) {
    if (fd_ < 0) return;
    const std::uintmax_t size = size_.load();
    if (size == 0 || size + n <= limit_) return;
    std::filesystem::path aside = path_;
    aside += ".1";
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        if (::ftruncate(fd_, 0) == 0) torn_ = false;
        size_ = 0;  // counted afresh either way, so a file that refuses both is not retried per line
        taken_ = 0;
        return;
    }
    ::close(fd_);
    fd_ = -1;
    open();
}

// Disk space taken before the lines that fill it: an append into space the file already has is
// cheaper and far steadier than one that makes the file take more (on ext4, measured: 0.3 against
// 0.55 us at the median, 3.5 against 10 us at the 99th percentile), and every request waits for
// its lines' append before it is answered. The space is taken a step at a time and never past
// the limit, so the file's disk use keeps its bound; the file's size is still its lines. Where
// the system cannot do this the file simply grows as before.
constexpr std::uintmax_t SPACE_STEP = 256 * 1024;

void FileSink::take_space(std::uintmax_t end) {
    std::uintmax_t taken = taken_.load();
    if (end <= taken || taken >= limit_) return;
    const std::uintmax_t want = std::min(limit_, end + SPACE_STEP);
    if (!taken_.compare_exchange_strong(taken, want)) return;  // another writer takes it
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(taken), static_cast<off_t>(want - taken));
}

ssize_t FileSink::write_some(const char* data, std::size_t size) {
    return write_ ? write_(fd_, data, size) : ::write(fd_, data, size);
}

void FileSink::append(std::string_view line) {
    std::string data;
    data.reserve(line.size() + 1);
    data += line;
    data.push_back('\n');
    append_terminated(data);
}

void FileSink::append_terminated(std::string_view line) {
    std::shared_lock lock(files_);
    if (fd_ < 0) return;
    while (!reserve(line.size())) {
        lock.unlock();
        {
            std::unique_lock alone(files_);
            rotate(line.size());
        }
        lock.lock();
        if (fd_ < 0) return;
    }
    take_space(size_.load());
    // A line that a failed write left unfinished is ended first, in the same write.
    const bool torn = torn_.exchange(false);
    std::string ended;
    std::string_view data = line;
    if (torn) {
        ended.reserve(line.size() + 1);
        ended.push_back('\n');
        ended += line;
        data = ended;
        size_ += 1;
    }

    // Failure policy: a failed write (a full disk) gives up on this line and never retries it,
    // so no line is written twice; what of it reached the file is ended by the next line.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write_some(data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < data.size()) {
        size_ -= data.size() - done;  // the room taken for what never reached the file
        torn_ = done > 0 ? data[done - 1] != '\n' : torn;
    }
}

}  // namespace logger
