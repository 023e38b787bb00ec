// The saturating round that the Lovense scale and the PatternV2 interpolation share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/numeric.hpp"

TEST(Numeric, RoundSaturatedRoundsHalfAwayFromZeroWithinTheSigned64BitRange) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        std::int64_t out;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.4999, 0},
        {0.5, 1},
        {-0.5, -1},
        {2.5, 3},
        {-2.5, -3},
        {49.5, 50},
        {99.4, 99},
        {std::nan(""), 0},
        {9223372036854775808.0, max},                  // 2^63: one past the range
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
        {-9223372036854775808.0, min},                 // -2^63: the range's own end
        {-1e300, min},
        {1e300, max},
        {inf, max},
        {-inf, min},
    };
    for (const auto& c : cases) EXPECT_EQ(base::round_saturated(c.in), c.out) << c.in;
}
