/*
 * Unit tests for the governor's deadman timer, driven by an injected clock. SetUp installs a
 * lambda that reads the atomic now_ns, so time passes only through advance. The tests check that
 * note clamps levels to 0..100 and that a note above 0 arms a 300-second timer that reports a trip
 * once when polled. They also check that later notes restart the timer or, at 0, disarm it. The
 * trip line is logged only by report_deadman_stop, with the stop's fate, and concurrent notes,
 * checks and clock moves must leave the timer consistent.
 */
#include "governor/governor.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "log/logger.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTripLine = "[governor] deadman: no command for 300s with toy active, forcing stop";

// A monotonic clock that moves only when the test says so.
class GovernorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("HOME");
        // The lambda captures this, which lives for the whole test.
        governor::testing::set_clock([this] { return Clock::time_point(Clock::duration(now_ns.load())); });
    }
    void advance(Clock::duration d) { now_ns += d.count(); }
    static int trip_lines() {
        int n = 0;
        // Counts recent ring lines ending in the exact "forcing stop" text; lines for other fates
        // have other tails and are not counted.
        for (const auto& line : logger::recent(500)) n += line.ends_with("] " + kTripLine);
        return n;
    }
    // Atomic because ConcurrentNotesAndChecks advances it from another thread while the governor
    // reads it through the clock lambda.
    std::atomic<Clock::rep> now_ns{Clock::duration(1000h).count()};
};

TEST_F(GovernorTest, NoteClampsToPercent) {
    // Includes both int64 extremes, so clamping must not overflow.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{150, 100}, {100, 100},     {42, 42},        {0, 0},
                                                           {-5, 0},    {INT64_MIN, 0}, {INT64_MAX, 100}};
    for (auto [in, out] : cases) EXPECT_EQ(governor::note(in), out) << in;
}

TEST_F(GovernorTest, TripsOnceAfter300Seconds) {
    governor::note(50);
    advance(299s);
    EXPECT_FALSE(governor::deadman_tripped());
    // The clock now reads 299.999 s past the note, which is still short of 300 whole seconds.
    advance(999ms);  // 299.999 s: whole seconds count
    EXPECT_FALSE(governor::deadman_tripped());
    advance(1ms);
    EXPECT_TRUE(governor::deadman_tripped());
    EXPECT_EQ(trip_lines(), 0);  // the stop that follows writes the line, once it knows its fate
    // A trip is reported once; the next poll is false without a new note.
    EXPECT_FALSE(governor::deadman_tripped());
    advance(1000s);
    EXPECT_FALSE(governor::deadman_tripped());
}

TEST_F(GovernorTest, TheTripLineSays300AndForcingStopOnlyWhenTheStopReachedThePage) {
    governor::note(1);
    advance(5000s);
    EXPECT_TRUE(governor::deadman_tripped());
    const std::pair<governor::StopFate, std::string> cases[] = {
        {governor::StopFate::reached_page, "forcing stop"},
        {governor::StopFate::queued_for_poll, "no live page, stop queued for /lovense-poll"},
        {governor::StopFate::replaced, "stop replaced by a newer command before the page read it"},
        {governor::StopFate::waiting, "stop waiting for the page, which is not reading"},
    };
    for (const auto& [fate, tail] : cases) {
        governor::report_deadman_stop(fate);
        EXPECT_TRUE(
            logger::recent(1).at(0).ends_with("] [governor] deadman: no command for 300s with toy active, " + tail))
            << logger::recent(1).at(0);
    }
    // Four fates were reported, but only reached_page's line carries the counted tail.
    EXPECT_EQ(trip_lines(), 1);
}

TEST_F(GovernorTest, EveryNoteRestartsTheTimer) {
    governor::note(50);
    advance(200s);
    governor::note(70);
    advance(200s);
    EXPECT_FALSE(governor::deadman_tripped());
    advance(100s);
    EXPECT_TRUE(governor::deadman_tripped());

    // Armed again only by a later note above 0.
    governor::note(60);
    advance(299s);
    EXPECT_FALSE(governor::deadman_tripped());
    advance(1s);
    EXPECT_TRUE(governor::deadman_tripped());
}

TEST_F(GovernorTest, NoteOfZeroDisarms) {
    governor::note(50);
    advance(100s);
    governor::note(0);
    advance(100000s);
    EXPECT_FALSE(governor::deadman_tripped());
    governor::note(-20);  // clamped to 0: still idle
    advance(100000s);
    EXPECT_FALSE(governor::deadman_tripped());
    EXPECT_EQ(trip_lines(), 0);
}

TEST_F(GovernorTest, NothingNotedNeverTrips) {
    EXPECT_FALSE(governor::deadman_tripped());
    advance(1000000s);
    EXPECT_FALSE(governor::deadman_tripped());
}

TEST_F(GovernorTest, ConcurrentNotesAndChecks) {
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
        while (!stop) governor::deadman_tripped();
    });
    std::thread clock([&] {
        while (!stop) advance(1s);
    });
    // i % 101 covers 0..100. The last i, 19999, leaves a note of 1 (armed), which is why note(0)
    // follows the joins.
    for (int i = 0; i < 20000; ++i) governor::note(i % 101);
    stop = true;
    watchdog.join();
    clock.join();
    governor::note(0);
    advance(1000s);
    EXPECT_FALSE(governor::deadman_tripped());
}

}  // namespace
