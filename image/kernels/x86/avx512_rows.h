// The row phases around the 512-bit kernels' arithmetic, shared by the AMX and AVX-512 kernels:
// splitting a row of pixels into padded single-channel rows, dividing a row of sums exactly,
// and interleaving three rows of quotients back into blue, green, red. AVX512F and BW only.
//
// Memory: a pixel row is read only inside its 3 x width bytes, and written only there; the
// padded rows, sums and quotient rows are the kernels' own buffers, sized in whole 64-value
// groups so that every vector load and store stays inside them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/x86/x86_kernels.h"
#include "image/kernels/kernel_support.h"
#include "image/kernels/x86/pixel_shuffles.h"
#include "image/kernels/x86/avx512_isa.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kGroupPixels = 64;  // pixels per 512-bit plane vector

QUIVEL_AVX512 inline __m512i broadcast_lanes(const std::uint8_t (&mask)[16]) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
}

// 64 pixels of interleaved bytes into three 64-byte planes. Lane g of chunks[c] holds chunk c
// (16 bytes) of pixels 16 g .. 16 g + 15; one in-lane shuffle per chunk and plane then sorts
// the bytes into planes, as in 128-bit code, four lanes at a time.
// Every plane byte is XORed with flip (0 or 0x80 in each byte).
QUIVEL_AVX512 inline void split_group(const std::uint8_t* pixels, std::uint8_t* const (&planes)[3],
                                      __m512i flip) {
    __m512i chunks[3];
    for (int c = 0; c < 3; ++c) {
        const auto* at = reinterpret_cast<const __m128i*>(pixels + 16 * c);
        __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(at));
        v = _mm512_inserti32x4(v, _mm_loadu_si128(at + 3), 1);
        v = _mm512_inserti32x4(v, _mm_loadu_si128(at + 6), 2);
        chunks[c] = _mm512_inserti32x4(v, _mm_loadu_si128(at + 9), 3);
    }
    for (int p = 0; p < 3; ++p) {
        const __m512i plane = _mm512_ternarylogic_epi32(
            _mm512_or_si512(
                _mm512_shuffle_epi8(chunks[0], broadcast_lanes(kPixelShuffles.to_plane[p][0])),
                _mm512_shuffle_epi8(chunks[1], broadcast_lanes(kPixelShuffles.to_plane[p][1]))),
            _mm512_shuffle_epi8(chunks[2], broadcast_lanes(kPixelShuffles.to_plane[p][2])),
            flip, 0x56);  // (a | b) ^ c
        _mm512_storeu_si512(planes[p], plane);
    }
}

// Three 64-byte planes into 64 interleaved pixels: the inverse of split_group.
QUIVEL_AVX512 inline void join_group(const std::uint8_t* const (&planes)[3], std::uint8_t* pixels) {
    __m512i plane[3];
    for (int p = 0; p < 3; ++p) plane[p] = _mm512_loadu_si512(planes[p]);
    for (int c = 0; c < 3; ++c) {
        const __m512i chunks = _mm512_or_si512(
            _mm512_or_si512(
                _mm512_shuffle_epi8(plane[0], broadcast_lanes(kPixelShuffles.from_plane[c][0])),
                _mm512_shuffle_epi8(plane[1], broadcast_lanes(kPixelShuffles.from_plane[c][1]))),
            _mm512_shuffle_epi8(plane[2], broadcast_lanes(kPixelShuffles.from_plane[c][2])));
        auto* at = reinterpret_cast<__m128i*>(pixels + 16 * c);
        _mm_storeu_si128(at, _mm512_castsi512_si128(chunks));
        _mm_storeu_si128(at + 3, _mm512_extracti32x4_epi32(chunks, 1));
        _mm_storeu_si128(at + 6, _mm512_extracti32x4_epi32(chunks, 2));
        _mm_storeu_si128(at + 9, _mm512_extracti32x4_epi32(chunks, 3));
    }
}

// `width` pixels as three padded single-channel rows of `length` bytes each (a multiple of 64):
// byte k of plane c holds channel c of pixel k - half_x, with the pixel index clamped to the
// pixels given, so the first half_x bytes repeat the first pixel and the bytes after the last
// pixel repeat the last (see padded_span). A partial last group goes through scratch, so no read passes the row.
// With signed_bytes, every byte holds its value - 128 (XOR 0x80).
QUIVEL_AVX512 inline void split_row(const std::uint8_t* row, std::size_t width, std::size_t half_x,
                                    std::size_t length, bool signed_bytes,
                                    std::uint8_t* const (&planes)[3]) {
    const std::uint8_t flip = signed_bytes ? 0x80 : 0;
    const __m512i flips = _mm512_set1_epi8(static_cast<char>(flip));
    const std::size_t whole = width / kGroupPixels * kGroupPixels;
    for (std::size_t x = 0; x < whole; x += kGroupPixels) {
        std::uint8_t* const at[3] = {planes[0] + half_x + x, planes[1] + half_x + x,
                                     planes[2] + half_x + x};
        split_group(row + 3 * x, at, flips);
    }
    if (whole < width) {
        alignas(64) std::uint8_t pixels[3 * kGroupPixels] = {};
        alignas(64) std::uint8_t tail[3][kGroupPixels];
        std::memcpy(pixels, row + 3 * whole, 3 * (width - whole));
        std::uint8_t* const at[3] = {tail[0], tail[1], tail[2]};
        split_group(pixels, at, flips);
        for (int c = 0; c < 3; ++c) std::memcpy(planes[c] + half_x + whole, tail[c], width - whole);
    }
    for (int c = 0; c < 3; ++c) {
        std::memset(planes[c], row[c] ^ flip, half_x);
        std::memset(planes[c] + half_x + width, row[3 * (width - 1) + c] ^ flip,
                    length - half_x - width);
    }
}

// Padded single-channel rows of the input rows under a band of output rows, kept across bands:
// slot s of channel c starts at bytes + (c x slots + s) x length. Each input row is held once,
// in slot (row mod slots), so a ring of an image shorter than the matrix holds every row and
// no more. With signed_bytes, every byte holds its value - 128 (XOR 0x80), for instructions
// whose second operand is signed.
struct PlaneRing {
    std::uint8_t* bytes;
    std::size_t slots;       // the rows under a band, or the image's rows if fewer
    std::size_t length;      // a multiple of 64
    std::int64_t* held;      // the input row each slot holds; -1 for none
    bool signed_bytes;
    std::uint64_t image_rows;
    std::uint64_t half_y;    // matrix rows / 2
    std::uint8_t* plane(int channel, std::size_t slot) const {
        return bytes + (channel * slots + slot) * length;
    }
    // The slot of the input row under matrix row j of output row y, j - half_y rows away.
    std::size_t slot_under(std::uint64_t y, std::size_t j) const {
        return clamp_index(static_cast<std::int64_t>(y + j) - static_cast<std::int64_t>(half_y),
                           image_rows) % slots;
    }
};

// The slots of a ring of the rows under `rows_under` input rows of a job.
inline std::size_t ring_slots(const ConvolutionJob& job, std::size_t rows_under) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(rows_under, job.rows));
}

inline PlaneRing plane_ring(const ConvolutionJob& job, std::uint8_t* bytes, std::size_t slots,
                            std::size_t length, std::int64_t* held, bool signed_bytes) {
    std::fill_n(held, slots, -1);
    return PlaneRing{bytes, slots, length, held, signed_bytes, job.rows, job.matrix_rows / 2};
}

// Makes the ring hold the input rows under matrix rows 0 .. rows_under - 1 of output row y,
// splitting only the rows it does not hold yet.
QUIVEL_AVX512 inline void fill_ring(const ConvolutionJob& job, std::uint64_t y,
                                    std::size_t rows_under, const PlaneRing& ring) {
    const PaddedSpan span = padded_span(job, ring.length);
    for (std::size_t j = 0; j < rows_under; ++j) {
        const std::size_t slot = ring.slot_under(y, j);
        const auto row = static_cast<std::int64_t>(
            clamp_index(static_cast<std::int64_t>(y + j) - static_cast<std::int64_t>(ring.half_y),
                        job.rows));
        if (ring.held[slot] == row) continue;
        std::uint8_t* const planes[3] = {ring.plane(0, slot), ring.plane(1, slot), ring.plane(2, slot)};
        split_row(job.input + row * job.row_bytes + 3 * span.first, span.count, span.offset,
                  ring.length, ring.signed_bytes, planes);
        ring.held[slot] = row;
    }
}

// Three rows of quotients (blue, green, red) into width interleaved pixels. The quotient rows
// hold whole groups; a partial last group goes through scratch, so no write passes the row.
QUIVEL_AVX512 inline void join_row(const std::uint8_t* const (&planes)[3], std::size_t width,
                                   std::uint8_t* row) {
    const std::size_t whole = width / kGroupPixels * kGroupPixels;
    for (std::size_t x = 0; x < whole; x += kGroupPixels) {
        const std::uint8_t* const at[3] = {planes[0] + x, planes[1] + x, planes[2] + x};
        join_group(at, row + 3 * x);
    }
    if (whole < width) {
        alignas(64) std::uint8_t pixels[3 * kGroupPixels];
        const std::uint8_t* const at[3] = {planes[0] + whole, planes[1] + whole, planes[2] + whole};
        join_group(at, pixels);
        std::memcpy(row + 3 * whole, pixels, 3 * (width - whole));
    }
}

// The quotients of a band of output rows: for each row, one row of `width` bytes per channel
// (blue, green, red), as the division leaves them.
struct QuotientRows {
    std::uint8_t* bytes;
    std::size_t width;
    std::uint8_t* row(std::size_t row, int channel) const {
        return bytes + (3 * row + channel) * width;
    }
};

// Interleaves output rows y .. y + count - 1 from their quotient rows (row 0 for row y) into
// the result, and reports each.
QUIVEL_AVX512 inline void finish_rows(const ConvolutionJob& job, const QuotientRows& quotients,
                                      std::uint64_t y, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* const planes[3] = {quotients.row(r, 0), quotients.row(r, 1),
                                               quotients.row(r, 2)};
        join_row(planes, job.width, job.result + (y + r) * job.row_bytes);
        report_row(job, y + r);
    }
}

// Divisors above this reach only callers that divide by more than the matrix brightness; the
// vector division's 256 d < 2^32 no longer holds for them, and they divide one sum at a time.
constexpr std::int64_t kMaxVectorDivisor = 255 * 33025;

// The divisor in the forms the vector division needs.
struct RowDivisor {
    std::int64_t value;  // >= 1; the vectors serve values up to kMaxVectorDivisor
    bool small_sums;     // every sum is at most kMaxSumForFloatDivision
    __m512i divisor;
    __m512i largest_sum;  // 255 x divisor: sums above it all give 255
    __m512 reciprocal;
};

// For sums of products over matrix_pixels taps.
QUIVEL_AVX512 inline RowDivisor row_divisor(std::int64_t divisor, std::uint64_t matrix_pixels) {
    const auto d = static_cast<std::int32_t>(std::min(divisor, kMaxVectorDivisor));
    const bool small_sums = matrix_pixels <= kMaxSumForFloatDivision / (255 * 255);
    return RowDivisor{divisor, small_sums, _mm512_set1_epi32(d), _mm512_set1_epi32(255 * d),
                      _mm512_set1_ps(1.0f / static_cast<float>(divisor))};
}

// Exact quotients floor(n / d), saturated to 255, of 16 sums 0 <= n < 2^31, for divisors
// d <= 255 x 33,025 (so 256 d < 2^32). Why it is exact: n is first capped at 255 d, so the true
// quotient q is at most 255. The float estimate v = n x (1 / d) carries three roundings of at
// most 2^-24 relative each, so |v - n / d| < 255 x 2^-22 < 0.0001, and v rounded to the nearest
// integer is q or q + 1. The remainder n - estimate x d, exact in 32-bit lanes (|r| < d and
// estimate x d <= 256 d < 2^32), is negative exactly when the estimate is q + 1; its sign bit
// corrects it. Rounding adds 2^23 (1.5 x 2^23 would also do), after which the float's low
// mantissa bits are the integer itself.
QUIVEL_AVX512 inline __m512i divide_sums(__m512i sums, const RowDivisor& d) {
    const __m512i n = _mm512_min_epu32(sums, d.largest_sum);
    const __m512 estimate = _mm512_mul_ps(_mm512_cvtepu32_ps(n), d.reciprocal);
    const __m512 magic = _mm512_set1_ps(8388608.0f);  // 2^23
    const __m512i q = _mm512_sub_epi32(_mm512_castps_si512(_mm512_add_ps(estimate, magic)),
                                       _mm512_castps_si512(magic));
    const __m512i remainder = _mm512_sub_epi32(n, _mm512_mullo_epi32(q, d.divisor));
    return _mm512_sub_epi32(q, _mm512_srli_epi32(remainder, 31));
}

// The same for sums n <= kMaxSumForFloatDivision (matrices of up to 64 pixels), unsaturated,
// in fewer steps. Why it is exact: v = (n + 0.5) x r with r = 1 / d rounded to a float,
// formed as n r + 0.5 r in one fused rounding, is off from t = (n + 0.5) / d by at most
// t (2^-23 + 2^-48) < 0.5 / d while n + 0.5 < 2^22 / (1 + 2^-25), and t lies at least 0.5 / d
// away from every integer, so v truncates to floor(n / d).
QUIVEL_AVX512 inline __m512i divide_small_sums(__m512i sums, const RowDivisor& d) {
    const __m512 v = _mm512_fmadd_ps(_mm512_cvtepu32_ps(sums), d.reciprocal,
                                     _mm512_mul_ps(d.reciprocal, _mm512_set1_ps(0.5f)));
    return _mm512_cvttps_epi32(v);
}

// Either division, as the divisor's sums allow; quotients are not saturated to 255.
QUIVEL_AVX512 inline __m512i divide_any_sums(__m512i sums, const RowDivisor& d) {
    return d.small_sums ? divide_small_sums(sums, d) : divide_sums(sums, d);
}

// Four vectors of quotients >= 0 as bytes saturated to 255: the signed pack to 16 bits caps
// them at 32,767, the unsigned pack to bytes at 255. Lane l of the result holds 4 values of each
// vector in turn: bytes 16 l + 4 v + m hold value 4 l + m of vector v.
QUIVEL_AVX512 inline __m512i pack_by_lane(__m512i q0, __m512i q1, __m512i q2, __m512i q3) {
    return _mm512_packus_epi16(_mm512_packs_epi32(q0, q1), _mm512_packs_epi32(q2, q3));
}

// 64 quotients >= 0 (four vectors in order) as 64 bytes saturated to 255, in order: the
// permutation of 32-bit groups undoes the packs' interleaving by lane.
QUIVEL_AVX512 inline __m512i pack_quotients(__m512i q0, __m512i q1, __m512i q2, __m512i q3) {
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_epi32(order, pack_by_lane(q0, q1, q2, q3));
}

// 64 quotients >= 0 as four interleaved phases (value l of vector p is output 4 l + p) as 64
// bytes saturated to 255, in output order: in each lane, a byte shuffle transposes the 4 x 4
// bytes that pack_by_lane leaves.
QUIVEL_AVX512 inline __m512i pack_phases(__m512i q0, __m512i q1, __m512i q2, __m512i q3) {
    static constexpr std::uint8_t kTranspose[16] = {0, 4, 8, 12, 1, 5, 9, 13,
                                                    2, 6, 10, 14, 3, 7, 11, 15};
    return _mm512_shuffle_epi8(pack_by_lane(q0, q1, q2, q3), broadcast_lanes(kTranspose));
}

// count sums >= 0 into saturated quotient bytes, one at a time: for 64-bit sums, which only
// matrices of more than 33,025 pixels reach, and for divisors the vectors do not serve.
template <typename Sum>
inline void divide_one_by_one(const Sum* sums, std::size_t count, std::int64_t divisor,
                              std::uint8_t* quotients) {
    for (std::size_t i = 0; i < count; ++i) {
        quotients[i] = static_cast<std::uint8_t>(std::min<std::int64_t>(sums[i] / divisor, 255));
    }
}

// count (a multiple of 64) 32-bit sums 0 <= n < 2^31 into saturated quotient bytes.
QUIVEL_AVX512 inline void divide_row(const std::int32_t* sums, std::size_t count,
                                     const RowDivisor& d, std::uint8_t* quotients) {
    if (d.value > kMaxVectorDivisor) return divide_one_by_one(sums, count, d.value, quotients);
    for (std::size_t i = 0; i < count; i += kGroupPixels) {
        __m512i q[4];
        for (int v = 0; v < 4; ++v) q[v] = divide_any_sums(_mm512_loadu_si512(sums + i + 16 * v), d);
        _mm512_storeu_si512(quotients + i, pack_quotients(q[0], q[1], q[2], q[3]));
    }
}

// count sums, any count, through a row division that takes whole 64-value groups: the last
// partial group goes through scratch. For the tests of the kernels' divisions.
template <typename Sum>
QUIVEL_AVX512 inline void divide_in_groups(
    const Sum* sums, std::size_t count, const RowDivisor& d, std::uint8_t* quotients,
    void (*divide)(const Sum*, std::size_t, const RowDivisor&, std::uint8_t*)) {
    for (std::size_t i = 0; i < count; i += kGroupPixels) {
        const std::size_t n = std::min(kGroupPixels, count - i);
        alignas(64) Sum group[kGroupPixels] = {};
        alignas(64) std::uint8_t bytes[kGroupPixels];
        std::memcpy(group, sums + i, n * sizeof(Sum));
        divide(group, kGroupPixels, d, bytes);
        std::memcpy(quotients + i, bytes, n);
    }
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
