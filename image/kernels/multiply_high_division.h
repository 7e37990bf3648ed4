// Exact division of a sum by the matrix brightness through one doubling multiply that keeps the
// high half (NEON's SQDMULH) and one saturating shift (UQSHL): q = floor(n x m / 2^(31 + s)),
// with a multiplier m and a shift s chosen for the divisor, saturated to 255. Two instructions
// a vector where the float division of exact_division.h takes nine. Nothing here is vector
// code: the constants, a scalar model of one lane that the vector code follows step by step,
// and the proof.
//
// Why it is exact: for 2^s < d <= 2^(s + 1), m = ceil(2^(31 + s) / d) = (2^(31 + s) + e) / d
// with 0 <= e < d, and m < 2^31 (d >= 2^s + 1 keeps 2^(31 + s) / d below 2^31 - 511). For a sum
// n = q d + r, 0 <= r < d: n m / 2^(31 + s) = q + (r + n e / 2^(31 + s)) / d. Where n e <
// 2^(31 + s), the fraction stays below (r + 1) / d <= 1 and the floor is q. So the multiplier
// is exact for every n <= 255 d - 1 when (255 d - 1) e < 2^(31 + s), which
// multiply_high_divisor checks for each divisor; every divisor from 2 to 2^22 passes. Larger
// sums need no exactness: m >= 2^(31 + s) / d makes the estimate at least n / d >= 255, which
// saturates to 255. SQDMULH of n < 2^31 and m < 2^31 forms 2 n m < 2^63 without saturating and
// keeps its high 32 bits, h = floor(n m / 2^31); floor(h / 2^s) = floor(n m / 2^(31 + s)). The
// shift left by 24 - s (s <= 22) puts that in the top byte exactly while it is below 256, and
// saturates the lane to all ones, a top byte of 255, when it is not. A divisor of 1 would need
// m = 2^31, past a signed lane.
#pragma once

#include <algorithm>
#include <cstdint>

struct MultiplyHighDivisor {
    bool exact = false;           // the multiplier gives every quotient of this divisor
    std::int32_t multiplier = 0;  // m, below 2^31
    std::int32_t shift = 0;       // s
};

inline MultiplyHighDivisor multiply_high_divisor(std::int64_t divisor) {
    // 2^(31 + s) below 2^53 and (255 d - 1) e below 2^64 for every divisor taken.
    if (divisor < 2 || divisor > (std::int64_t{1} << 22)) return MultiplyHighDivisor{};
    const auto d = static_cast<std::uint64_t>(divisor);
    std::int32_t s = 0;
    while ((std::uint64_t{2} << s) < d) ++s;  // 2^s < d <= 2^(s + 1)
    const std::uint64_t power = std::uint64_t{1} << (31 + s);
    const std::uint64_t m = (power + d - 1) / d;
    const std::uint64_t e = m * d - power;
    return MultiplyHighDivisor{(255 * d - 1) * e < power, static_cast<std::int32_t>(m), s};
}

// floor(n / d) saturated to 255, of one sum 0 <= n < 2^31, for a divisor whose multiplier is
// exact, as a lane forms it: SQDMULH, then the saturating shift, then the top byte.
inline std::uint32_t divide_lane_multiply_high(std::uint32_t sum, const MultiplyHighDivisor& d) {
    const auto doubled = 2 * static_cast<std::int64_t>(sum) * d.multiplier;
    const auto high = static_cast<std::uint64_t>(doubled >> 32);
    const std::uint64_t shifted = std::min<std::uint64_t>(high << (24 - d.shift), 0xFFFFFFFF);
    return static_cast<std::uint32_t>(shifted >> 24);
}
