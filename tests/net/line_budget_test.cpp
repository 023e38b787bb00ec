// The per-connection budget of log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/clients.hpp"
#include "net/line_budget.hpp"

TEST(LineBudget, PastTheBurstLinesAreCountedAndTheCountIsWrittenOnce) {
    const std::string who = "[budget-test] conn";
    {
        net::LineBudget lines(who, 5, 0.0);  // no refill: the burst is all it gets
        for (int i = 0; i < 20; ++i) lines.write(who + " line " + std::to_string(i) + ".");
        EXPECT_EQ(lines.suppressed_total(), 15u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(fakes::log_count(who + " line " + std::to_string(i) + "."), i < 5 ? 1u : 0u) << i;
        EXPECT_EQ(fakes::log_count("more lines suppressed"), 0u);
    }  // the end of the connection writes the count
    EXPECT_EQ(fakes::log_count(who + ": 15 more lines suppressed"), 1u);
}

TEST(LineBudget, ARefilledBudgetWritesTheCountBeforeItsNextLine) {
    const std::string who = "[budget-test] refill";
    // A line every 200 ms past the burst: far longer than the burst's loop takes, even under
    // a sanitizer on a busy machine, so no line is allowed again before the sleep.
    net::LineBudget lines(who, 2, 5.0);
    for (int i = 0; i < 50; ++i) lines.write(who + " burst");
    EXPECT_GT(lines.suppressed_total(), 0u);
    const auto suppressed = lines.suppressed_total();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lines.write(who + " after");
    EXPECT_EQ(fakes::log_count(who + ": " + std::to_string(suppressed) + " more lines suppressed"), 1u);
    EXPECT_EQ(fakes::log_count(who + " after"), 1u);
    lines.finish();  // nothing suppressed since: no further count
    EXPECT_EQ(fakes::log_count(" more lines suppressed"), 1u);
}
