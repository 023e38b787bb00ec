/*
 * Rate-limits one connection's log lines with a token bucket kept under a mutex. take() refills
 * tokens for the time since its last call, capped at burst, and then either spends one token or
 * counts the line as suppressed. The pending count is handed out of the lock, so its line is
 * written without holding it, either by allow() on the next line that gets through or by finish().
 */
#include "net/line_budget.hpp"

#include <algorithm>
#include <utility>

#include "log/logger.hpp"

namespace net {

namespace {
void write_count(const std::string& who, std::uint64_t n) {
    logger::write_line(who + ": " + std::to_string(n) + " more lines suppressed");
}
}  // namespace

LineBudget::LineBudget(std::string who, std::size_t burst, double per_second)
    : who_(std::move(who)),
      burst_(static_cast<double>(burst)),
      per_second_(per_second),
      tokens_(static_cast<double>(burst)),
      last_(Clock::now()) {}

LineBudget::~LineBudget() { finish(); }

bool LineBudget::take(Clock::time_point now, std::uint64_t& report) {
    std::lock_guard lk(mu_);
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    // Example with the defaults: an empty bucket holds 0.5 × 20 = 10 tokens after 0.5 s. A `now`
    // earlier than `last_` adds nothing.
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * per_second_);
    if (tokens_ < 1) {
        ++pending_;
        ++total_;
        return false;
    }
    tokens_ -= 1;
    report = std::exchange(pending_, 0);
    return true;
}

bool LineBudget::allow() {
    std::uint64_t report = 0;
    if (!take(Clock::now(), report)) return false;
    if (report != 0) write_count(who_, report);  // written outside the lock
    return true;
}

void LineBudget::write(std::string_view message) {
    if (allow()) logger::write_line(message);
}

void LineBudget::finish() {
    std::uint64_t report = 0;
    {
        std::lock_guard lk(mu_);
        report = std::exchange(pending_, 0);
    }
    if (report != 0) write_count(who_, report);
}

void write_line(LineBudget* budget, std::string_view message) {
    if (budget)
        budget->write(message);
    else
        logger::write_line(message);
}

std::uint64_t LineBudget::suppressed_total() const {
    std::lock_guard lk(mu_);
    return total_;
}

}  // namespace net
