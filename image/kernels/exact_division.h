// The exact division of the vector kernels (x86 and ARM alike), written once: the constants
// that each broadcasts into its registers, a scalar model of one lane that the vector code
// follows step by step, and the proof. Nothing here is vector code.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

// Divisors above this reach only callers that divide by more than the matrix brightness; the
// lanes' 256 d < 2^32 no longer holds for them, and they divide one sum at a time.
inline constexpr std::int64_t kMaxVectorDivisor = 255 * 33025;

// Added to a float of at most 2^22, it rounds the float to an integer, which its low mantissa
// bits then hold.
inline constexpr float kRoundingMagic = 8388608.0f;  // 2^23

// The divisor in the forms a lane needs.
struct VectorDivisor {
    std::int64_t value = 1;           // >= 1; lanes serve values up to kMaxVectorDivisor
    std::uint32_t capped = 1;         // value, capped at kMaxVectorDivisor
    std::uint32_t largest_sum = 255;  // 255 x capped: sums above it all give 255
    float reciprocal = 1.0f;          // 1 / value, rounded to a float
};

inline VectorDivisor vector_divisor(std::int64_t divisor) {
    const auto d = static_cast<std::uint32_t>(std::min(divisor, kMaxVectorDivisor));
    return VectorDivisor{divisor, d, 255 * d, 1.0f / static_cast<float>(divisor)};
}

// floor(n / d) saturated to 255, of one sum 0 <= n < 2^31, for d <= kMaxVectorDivisor, as a
// lane forms it. Why it is exact: n is first capped at 255 d, so the true quotient q is at most
// 255. The float estimate v = n x (1 / d) carries three roundings of at most 2^-24 relative
// each, so |v - n / d| < 255 x 2^-22 < 0.0001, and v rounded to the nearest integer is q or
// q + 1. The remainder n - estimate x d, exact in 32-bit lanes (|r| < d and estimate x d <=
// 256 d < 2^32), is negative exactly when the estimate is q + 1; its sign bit corrects it.
inline std::uint32_t divide_lane(std::uint32_t sum, const VectorDivisor& d) {
    const std::uint32_t n = std::min(sum, d.largest_sum);
    const float estimate = static_cast<float>(n) * d.reciprocal;
    const std::uint32_t q = std::bit_cast<std::uint32_t>(estimate + kRoundingMagic) -
                            std::bit_cast<std::uint32_t>(kRoundingMagic);
    const std::uint32_t remainder = n - q * d.capped;
    return q - (remainder >> 31);
}

// count sums >= 0 into saturated quotient bytes, one at a time: for 64-bit sums, which only
// matrices of more than 33,025 pixels reach, and for divisors the lanes do not serve.
template <typename Sum>
void divide_one_by_one(const Sum* sums, std::size_t count, std::int64_t divisor,
                       std::uint8_t* quotients) {
    for (std::size_t i = 0; i < count; ++i) {
        quotients[i] = static_cast<std::uint8_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(sums[i]) / divisor, 255));
    }
}
