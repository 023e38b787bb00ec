/*
 * Guards against a level left running when commands stop arriving. It keeps the last commanded
 * level and the monotonic instant it was noted in one record behind a mutex. note refreshes both.
 * deadman_tripped reports a silence of 300 seconds or more while the level is above zero, then
 * zeroes the level so that the same silence reports only once. report_deadman_stop then writes one
 * log line for the stop that follows. Time comes from a replaceable clock so tests can move it.
 */
#include "governor/governor.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/clock_seam.hpp"
#include "log/logger.hpp"

namespace governor {
namespace {

using Clock = std::chrono::steady_clock;

base::ClockSeam<Clock>& clock_seam() {
    static auto& c = *new base::ClockSeam<Clock>();  // never destroyed
    return c;
}

Clock::time_point now() { return clock_seam().now(); }

constexpr std::int64_t kDeadmanSeconds = 300;

// Built on the first call to deadman(), so last_note is the clock's instant at that moment.
struct Deadman {
    std::mutex mutex;
    std::int64_t level = 0;  // always 0..100
    Clock::time_point last_note = now();
};

Deadman& deadman() {
    static Deadman& d = *new Deadman();  // lives until the process ends, never destroyed
    return d;
}

}  // namespace

std::int64_t note(std::int64_t level) {
    // For example, -5 becomes 0 and 250 becomes 100.
    std::int64_t clamped = std::clamp<std::int64_t>(level, 0, 100);
    Deadman& d = deadman();
    std::lock_guard lock(d.mutex);
    d.last_note = now();
    d.level = clamped;
    return clamped;
}

bool deadman_tripped() {
    Deadman& d = deadman();
    std::lock_guard lock(d.mutex);
    // The silence is truncated to whole seconds, so 299.9 seconds counts as 299 and does not trip.
    auto silent = std::chrono::duration_cast<std::chrono::seconds>(now() - d.last_note).count();
    if (d.level > 0 && silent >= kDeadmanSeconds) {
        d.level = 0;  // trips once per silence; the instant stays as it was
        return true;
    }
    return false;
}

void report_deadman_stop(StopFate fate) {
    const std::string head =
        "[governor] deadman: no command for " + std::to_string(kDeadmanSeconds) + "s with toy active, ";
    switch (fate) {
        case StopFate::reached_page:
            logger::write_line(head + "forcing stop");
            return;
        case StopFate::queued_for_poll:
            logger::write_line(head + "no live page, stop queued for /lovense-poll");
            return;
        case StopFate::replaced:
            logger::write_line(head + "stop replaced by a newer command before the page read it");
            return;
        case StopFate::waiting:
            logger::write_line(head + "stop waiting for the page, which is not reading");
            return;
    }
}

}  // namespace governor

namespace governor::testing {

void set_clock(std::function<std::chrono::steady_clock::time_point()> fn) { clock_seam().set(std::move(fn)); }

void forget_level() {
    // The real clock is restored first so that the fresh instant below comes from it.
    clock_seam().set({});
    Deadman& d = deadman();
    std::lock_guard lock(d.mutex);
    d.level = 0;
    d.last_note = now();
}

}  // namespace governor::testing
