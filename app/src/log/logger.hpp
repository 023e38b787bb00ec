#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// The one log sink: every line goes to standard output, the log file and the in-memory ring.
namespace logger {

// Longest stretch of text from outside (a request target, an origin, a name or text that a game
// or a peer sent) that goes into one log line; the rest is left out and counted by `clip`.
inline constexpr std::size_t PEER_TEXT_LIMIT = 512;

// Longest message that the ring holds whole (a page's own line that it posts to the bridge may
// be 2 MiB); a longer one is held cut to this many bytes and marked like `clip` does, while
// standard output and the file get it whole. 500 lines of the ring thus stay within 4 MiB, and
// the status window's poll of 300 of them within 2.4 MiB before JSON escaping.
inline constexpr std::size_t RING_MESSAGE_LIMIT = 8 * 1024;

// The log file moves aside to "helper.log.1" before it would grow past this many bytes.
inline constexpr std::uintmax_t LOG_FILE_LIMIT = 10 * 1024 * 1024;

// Stamps the message with the UTC time of day and writes the line to all three places (to the
// ring cut to RING_MESSAGE_LIMIT).
// Never fails towards the caller; safe to call while holding other locks.
void write_line(std::string_view message);

// Makes the calling thread hold back its lines: each still goes to the ring at once, but to
// standard output and the file only at the thread's next flush_this_thread(), all of them in one
// write to each. `request_flush` is called on the thread when the first line is held back, to
// arrange that flush soon (an event loop posts it behind the work it is doing). For the run
// time's loops: a request's lines then cost two writes, not two per line.
void hold_lines_on_this_thread(std::function<void()> request_flush);

// Writes the lines that this thread holds back, if any; cheap when there are none. An answer
// calls it before it goes out, so every line of a request is in the file when it is answered.
void flush_this_thread();

// $HOME/Library/Logs/Sorvalinth/helper.log, or nothing when HOME is unset, empty or not an
// absolute path (a relative one would put the log under whatever the working directory is).
std::optional<std::filesystem::path> log_file_path();

// The last min(n, size) lines of the ring, oldest first (each cut to RING_MESSAGE_LIMIT).
std::vector<std::string> recent(std::size_t n);

// The text as it may go into a log line: whole when it has at most `max` bytes, otherwise its
// first `max` bytes followed by "…[+{n}B]", n being the number of bytes left out.
std::string clip(std::string_view text, std::size_t max = PEER_TEXT_LIMIT);

}  // namespace logger

// The two parts of the sink that write_line uses: the line's text and the file it goes to.
namespace logger {

// The line that write_line builds for a message stamped at the given wall-clock instant.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view message);

// Stands for ::write(2).
using WriteFn = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// The file part of the sink: appends terminated lines to one file and moves it aside to
// "<name>.1" (replacing an older one) before it would pass `limit` bytes. Safe to call from many
// threads at once: each line goes out in one append-mode write, which the system keeps whole, so
// writers only wait for one another while the file moves aside.
class FileSink {
public:
    FileSink(std::filesystem::path path, std::uintmax_t limit, WriteFn write = {});
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool is_open() const;
    // Writes line + "\n"; never twice, and always starting on a line of its own.
    void append(std::string_view line);
    // The same for a line that already ends in "\n".
    void append_terminated(std::string_view line);

private:
    void open();
    // Moves the file aside if n more bytes would still pass the limit (called with files_ held alone).
    void rotate(std::uintmax_t n);
    // Takes room for n bytes in the current file: false when the file must move aside first.
    bool reserve(std::uintmax_t n);
    // Takes disk space for the file up to a step past `end`, never past the limit.
    void take_space(std::uintmax_t end);
    ssize_t write_some(const char* data, std::size_t size);

    std::filesystem::path path_;
    std::uintmax_t limit_;
    WriteFn write_;
    // Shared by writers; held alone while the file moves aside or opens.
    mutable std::shared_mutex files_;
    int fd_ = -1;
    std::atomic<std::uintmax_t> size_{0};   // bytes in the file as far as this sink knows
    std::atomic<bool> torn_{false};         // the file ends inside a line that a failed write left unfinished
    std::atomic<std::uintmax_t> taken_{0};  // disk space taken ahead of the lines, from the file's start
};

}  // namespace logger

// Internal: for tests only, which start each case from a process that has logged nothing.
namespace logger::testing {
// Empties the ring and closes the log file; the next line chooses the file from HOME again.
void forget_lines_and_file();
}  // namespace logger::testing
