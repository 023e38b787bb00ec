#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace base {

// x rounded to the nearest integer, half away from zero, saturated to the signed 64-bit range;
// NaN gives 0.
inline std::int64_t round_saturated(double x) {
    if (std::isnan(x)) return 0;
    double r = std::round(x);  // half away from zero
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace base
