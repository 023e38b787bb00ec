#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace net {

// The log lines that one connection may cause: a bucket of `burst` lines that refills at
// `per_second`. A line past the budget is counted instead of written; the next line that the
// budget allows again is preceded by "{who}: {n} more lines suppressed", and so is the end of the
// connection (finish()), so a flood shows as a few lines with counts and cannot rotate away what
// the log held before it. The defaults lie far above what a game logs on one connection (a
// handshake, a first line for each of at most some 90 message names, now and then a message
// the server does not know), so ordinary traffic keeps every line, while a flood leaves at most
// 200 lines at once and 20 a second after. Safe from any thread.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t BURST = 200;
    static constexpr double PER_SECOND = 20;

    explicit LineBudget(std::string who, std::size_t burst = BURST, double per_second = PER_SECOND);
    LineBudget(const LineBudget&) = delete;
    LineBudget& operator=(const LineBudget&) = delete;
    ~LineBudget();

    // Writes the message through the log sink when the budget allows, else counts it.
    void write(std::string_view message);
    // True when a line may be written now (and takes its share of the budget); the caller then
    // writes it. For lines that cost work to build: a suppressed one is counted here.
    bool allow();
    // Writes the count of lines suppressed since the last such line, if any.
    void finish();
    std::uint64_t suppressed_total() const;

private:
    bool take(Clock::time_point now, std::uint64_t& report);

    const std::string who_;
    const double burst_;
    const double per_second_;
    mutable std::mutex mu_;
    double tokens_;
    Clock::time_point last_;
    std::uint64_t pending_ = 0;  // suppressed since the last count line
    std::uint64_t total_ = 0;    // suppressed in all
};

// Writes the message through the budget when there is one, else straight to the log sink.
void write_line(LineBudget* budget, std::string_view message);

}  // namespace net
