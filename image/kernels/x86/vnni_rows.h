// The row phases around the byte dot-product kernels' arithmetic, at the register width of
// vnni_isa.h: splitting a row of pixels into padded single-channel rows, dividing a row of sums
// exactly, and interleaving three rows of quotients back into blue, green, red. Shared by the
// AVX-512 and AMX kernels (512 bits) and the AVX-VNNI kernel (256 bits).
//
// Memory: a pixel row is read only inside its 3 x width bytes, and written only there; the
// padded rows, sums and quotient rows are the kernels' own buffers, sized in whole 64-value
// groups so that every vector load and store stays inside them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/exact_division.h"
#include "image/kernels/kernel_support.h"
#include "image/kernels/plane_ring.h"
#include "image/kernels/x86/pixel_shuffles.h"
#include "image/kernels/x86/vnni_isa.h"
#include "image/kernels/x86/x86_kernels.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kGroupPixels = kVecBytes;  // pixels per plane vector

// The in-lane shuffle masks repeated in every 128-bit lane, so that a shuffle takes its mask
// from memory as it is rather than broadcasting it anew in every loop.
struct LaneShuffleMasks {
    alignas(64) std::uint8_t to_plane[3][3][kVecBytes];
    alignas(64) std::uint8_t from_plane[3][3][kVecBytes];
    alignas(64) std::uint8_t transpose[kVecBytes];  // the 4 x 4 bytes of each lane
};
constexpr LaneShuffleMasks make_lane_shuffle_masks() {
    LaneShuffleMasks m{};
    for (std::size_t i = 0; i < kVecBytes; ++i) {
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                m.to_plane[a][b][i] = kPixelShuffles.to_plane[a][b][i % 16];
                m.from_plane[a][b][i] = kPixelShuffles.from_plane[a][b][i % 16];
            }
        }
        m.transpose[i] = static_cast<std::uint8_t>(i % 4 * 4 + i % 16 / 4);
    }
    return m;
}
inline constexpr LaneShuffleMasks kLaneShuffles = make_lane_shuffle_masks();

QUIVEL_VEC inline Vec shuffle_in_lanes(Vec v, const std::uint8_t (&mask)[kVecBytes]) {
    return vec_shuffle_epi8(v, vec_loadu(mask));
}

// kGroupPixels pixels of interleaved bytes into three planes of as many bytes. Lane g of
// chunks[c] holds chunk c (16 bytes) of pixels 16 g .. 16 g + 15; one in-lane shuffle per chunk
// and plane then sorts the bytes into planes, as in 128-bit code, every lane at a time.
// Every plane byte is XORed with flip (0 or 0x80 in each byte).
QUIVEL_VEC inline void split_group(const std::uint8_t* pixels, std::uint8_t* const (&planes)[3],
                                   Vec flip) {
    Vec chunks[3];
    vec_load_chunks(pixels, chunks);
    for (int p = 0; p < 3; ++p) {
        const Vec plane =
            vec_xor(vec_or(vec_or(shuffle_in_lanes(chunks[0], kLaneShuffles.to_plane[p][0]),
                                  shuffle_in_lanes(chunks[1], kLaneShuffles.to_plane[p][1])),
                           shuffle_in_lanes(chunks[2], kLaneShuffles.to_plane[p][2])),
                    flip);
        vec_storeu(planes[p], plane);
    }
}

// Three planes of kGroupPixels bytes, in registers, into as many interleaved pixels: the
// inverse of split_group.
QUIVEL_VEC inline void join_planes(const Vec (&plane)[3], std::uint8_t* pixels) {
    Vec chunks[3];
    for (int c = 0; c < 3; ++c) {
        chunks[c] = vec_or(vec_or(shuffle_in_lanes(plane[0], kLaneShuffles.from_plane[c][0]),
                                  shuffle_in_lanes(plane[1], kLaneShuffles.from_plane[c][1])),
                           shuffle_in_lanes(plane[2], kLaneShuffles.from_plane[c][2]));
    }
    vec_store_chunks(pixels, chunks);
}

// The same from three planes in memory.
QUIVEL_VEC inline void join_group(const std::uint8_t* const (&planes)[3], std::uint8_t* pixels) {
    const Vec plane[3] = {vec_loadu(planes[0]), vec_loadu(planes[1]), vec_loadu(planes[2])};
    join_planes(plane, pixels);
}

// `width` pixels as three padded single-channel rows of `length` bytes each (a multiple of 64):
// byte k of plane c holds channel c of pixel k - half_x, with the pixel index clamped to the
// pixels given, so the first half_x bytes repeat the first pixel and the bytes after the last
// pixel repeat the last (see padded_span). A partial last group goes through scratch, so no read
// passes the row. With signed_bytes, every byte holds its value - 128 (XOR 0x80).
QUIVEL_VEC inline void split_row(const std::uint8_t* row, std::size_t width, std::size_t half_x,
                                 std::size_t length, bool signed_bytes,
                                 std::uint8_t* const (&planes)[3]) {
    const std::uint8_t flip = signed_bytes ? 0x80 : 0;
    const Vec flips = vec_set1_epi8(static_cast<char>(flip));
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

// Padded single-channel rows of the input rows under a band of output rows (see plane_ring.h):
// slot s of channel c starts at bytes + (c x slots + s) x length. With signed_bytes, every byte
// holds its value - 128 (XOR 0x80), for instructions whose second operand is signed.
struct PlaneRing {
    std::uint8_t* bytes;
    std::size_t length;  // a multiple of 64
    bool signed_bytes;
    RingSlots rows;
    std::uint8_t* plane(int channel, std::size_t slot) const {
        return bytes + (channel * rows.slots + slot) * length;
    }
    // The slot of the input row under matrix row j of output row y.
    std::size_t slot_under(std::uint64_t y, std::size_t j) const {
        return rows.slot_of(rows.source_row(y, j));
    }
};

inline PlaneRing plane_ring(const ConvolutionJob& job, std::uint8_t* bytes, std::size_t slots,
                            std::size_t length, std::uint64_t* held, bool signed_bytes) {
    return PlaneRing{bytes, length, signed_bytes, ring_of(job, slots, held)};
}

// Makes the ring hold the input row under matrix row j of output row y, splitting it unless
// the ring holds it already.
QUIVEL_VEC inline void fill_ring_row(const ConvolutionJob& job, std::uint64_t y, std::size_t j,
                                     const PlaneRing& ring, const PaddedSpan& span) {
    const std::uint64_t row = ring.rows.source_row(y, j);
    if (!ring.rows.take(row)) return;
    const std::size_t slot = ring.rows.slot_of(row);
    std::uint8_t* const planes[3] = {ring.plane(0, slot), ring.plane(1, slot), ring.plane(2, slot)};
    split_row(job.input + row * job.row_bytes + 3 * span.first, span.count, span.offset,
              ring.length, ring.signed_bytes, planes);
}

// The same for matrix rows 0 .. rows_under - 1.
QUIVEL_VEC inline void fill_ring(const ConvolutionJob& job, std::uint64_t y, std::size_t rows_under,
                                 const PlaneRing& ring) {
    const PaddedSpan span = padded_span(job, ring.length);
    for (std::size_t j = 0; j < rows_under; ++j) fill_ring_row(job, y, j, ring, span);
}

// Three rows of quotients (blue, green, red) into width interleaved pixels. The quotient rows
// hold whole groups; a partial last group goes through scratch, so no write passes the row.
QUIVEL_VEC inline void join_row(const std::uint8_t* const (&planes)[3], std::size_t width,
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
QUIVEL_VEC inline void finish_rows(const ConvolutionJob& job, const QuotientRows& quotients,
                                   std::uint64_t y, std::size_t count) {
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* const planes[3] = {quotients.row(r, 0), quotients.row(r, 1),
                                               quotients.row(r, 2)};
        join_row(planes, job.width, job.result + (y + r) * job.row_bytes);
        report_row(job, y + r);
    }
}

// The divisor of exact_division.h in every lane.
struct RowDivisor {
    std::int64_t value;  // >= 1; the vectors serve values up to kMaxVectorDivisor
    bool small_sums;     // every sum is at most kMaxSumForFloatDivision
    Vec divisor;
    Vec largest_sum;
    VecF reciprocal;
};

// For sums of products over matrix_pixels taps.
QUIVEL_VEC inline RowDivisor row_divisor(std::int64_t divisor, std::uint64_t matrix_pixels) {
    const VectorDivisor d = vector_divisor(divisor);
    const bool small_sums = matrix_pixels <= kMaxSumForFloatDivision / (255 * 255);
    return RowDivisor{d.value, small_sums, vec_set1_epi32(static_cast<std::int32_t>(d.capped)),
                      vec_set1_epi32(static_cast<std::int32_t>(d.largest_sum)),
                      vec_set1_ps(d.reciprocal)};
}

// divide_lane (exact_division.h, where the proof is) on every lane: floor(n / d) saturated to
// 255, for sums 0 <= n < 2^31 and divisors up to kMaxVectorDivisor.
QUIVEL_VEC inline Vec divide_sums(Vec sums, const RowDivisor& d) {
    const Vec n = vec_min_epu32(sums, d.largest_sum);
    const VecF estimate = vec_mul_ps(vec_sums_to_float(n), d.reciprocal);
    const VecF magic = vec_set1_ps(kRoundingMagic);
    const Vec q = vec_sub_epi32(vec_float_bits(vec_add_ps(estimate, magic)), vec_float_bits(magic));
    const Vec remainder = vec_sub_epi32(n, vec_mullo_epi32(q, d.divisor));
    return vec_sub_epi32(q, vec_sign_bits(remainder));
}

// The same for sums n <= kMaxSumForFloatDivision (matrices of up to 64 pixels), unsaturated,
// in fewer steps. Why it is exact: v = (n + 0.5) x r with r = 1 / d rounded to a float,
// formed as n r + 0.5 r in one fused rounding, is off from t = (n + 0.5) / d by at most
// t (2^-23 + 2^-48) < 0.5 / d while n + 0.5 < 2^22 / (1 + 2^-25), and t lies at least 0.5 / d
// away from every integer, so v truncates to floor(n / d).
QUIVEL_VEC inline Vec divide_small_sums(Vec sums, const RowDivisor& d) {
    const VecF v = vec_fmadd_ps(vec_sums_to_float(sums), d.reciprocal,
                                vec_mul_ps(d.reciprocal, vec_set1_ps(0.5f)));
    return vec_cvttps_epi32(v);
}

// Either division, as the divisor's sums allow; quotients are not saturated to 255.
QUIVEL_VEC inline Vec divide_any_sums(Vec sums, const RowDivisor& d) {
    return d.small_sums ? divide_small_sums(sums, d) : divide_sums(sums, d);
}

// Four vectors of quotients >= 0 as bytes saturated to 255: the signed pack to 16 bits caps
// them at 32,767, the unsigned pack to bytes at 255. 128-bit lane l of the result holds 4 values
// of each vector in turn: bytes 16 l + 4 v + m hold value 4 l + m of vector v.
QUIVEL_VEC inline Vec pack_by_lane(Vec q0, Vec q1, Vec q2, Vec q3) {
    return vec_packus_epi16(vec_packs_epi32(q0, q1), vec_packs_epi32(q2, q3));
}

// Where pack_by_lane leaves 32-bit group k of the values in order: group j of vector v (values
// 4 j .. 4 j + 3) sits in lane j, at group 4 j + v.
struct GroupOrder {
    std::int32_t order[kLanes];
};
constexpr GroupOrder make_group_order() {
    GroupOrder g{};
    for (std::size_t k = 0; k < kLanes; ++k) {
        g.order[k] = static_cast<std::int32_t>(4 * (k % kLanes128) + k / kLanes128);
    }
    return g;
}
inline constexpr GroupOrder kGroupOrder = make_group_order();

// 4 x kLanes quotients >= 0 (four vectors in order) as bytes saturated to 255, in order: the
// permutation of 32-bit groups undoes the packs' interleaving by lane.
QUIVEL_VEC inline Vec pack_quotients(Vec q0, Vec q1, Vec q2, Vec q3) {
    return vec_permute_groups(pack_by_lane(q0, q1, q2, q3), kGroupOrder.order);
}

// 4 x kLanes quotients >= 0 as four interleaved phases (value l of vector p is output 4 l + p)
// as bytes saturated to 255, in output order: in each lane, a byte shuffle transposes the 4 x 4
// bytes that pack_by_lane leaves.
QUIVEL_VEC inline Vec pack_phases(Vec q0, Vec q1, Vec q2, Vec q3) {
    return shuffle_in_lanes(pack_by_lane(q0, q1, q2, q3), kLaneShuffles.transpose);
}

// count (a multiple of kGroupPixels) 32-bit sums 0 <= n < 2^31 into saturated quotient bytes.
QUIVEL_VEC inline void divide_row(const std::int32_t* sums, std::size_t count, const RowDivisor& d,
                                  std::uint8_t* quotients) {
    if (d.value > kMaxVectorDivisor) return divide_one_by_one(sums, count, d.value, quotients);
    for (std::size_t i = 0; i < count; i += kGroupPixels) {
        Vec q[4];
        for (int v = 0; v < 4; ++v) q[v] = divide_any_sums(vec_loadu(sums + i + kLanes * v), d);
        vec_storeu(quotients + i, pack_quotients(q[0], q[1], q[2], q[3]));
    }
}

// count sums, any count, through a row division that takes whole groups: the last
// partial group goes through scratch. For the tests of the kernels' divisions.
template <typename Sum>
QUIVEL_VEC inline void divide_in_groups(const Sum* sums, std::size_t count, const RowDivisor& d,
                                        std::uint8_t* quotients,
                                        void (*divide)(const Sum*, std::size_t, const RowDivisor&,
                                                       std::uint8_t*)) {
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
