// The NEON kernel for CPUs with dot products (FEAT_DotProd): the direct sum as UDOT byte dot
// products. Built twice (see neon_kernels.h): with the instructions for the aarch64 table, and
// against SIMDe's portable NEON for the tests.
//
// How it works, for one channel: UDOT by element adds to each 32-bit lane of the sums the four
// products of that lane's four bytes of one operand by four bytes (one 32-bit element) of the
// other, all unsigned, so no sign correction is needed. The weights are the element operand:
// a 16-byte vector holds 16 taps of a matrix row, element s being taps 4 s .. 4 s + 3. The
// input is the other: padded single-channel rows, one byte a pixel. A 16-byte load at byte
// x0 + p + 4 g of a padded row puts bytes x0 + p + 4 i + 4 g .. + 3 in lane i: taps 4 g ..
// 4 g + 3 of output x0 + p + 4 i. The four phases p = 0..3 cover 16 outputs, and every load
// serves each output row of a band of four that the input row reaches through some matrix
// row, so one load feeds up to four dot products. A table lookup puts the phases' quotients
// back into output order.
//
// Why the 32-bit lanes cannot wrap: a lane is unsigned and holds up to 2^32 - 1 =
// 66,051 x 255 x 255 + 1,020, so it takes any sum of up to 66,051 products. Matrices of up to
// kMaxMatrixPixelsFor32BitSums pixels (sums below 2^31, as the division needs) sum whole in
// it. Larger ones move the lanes into 64-bit sums every flush_rows input rows, after at most
// flush_rows x matrix width products; a matrix row of more than 66,051 pixels, which would
// wrap a lane on its own, goes to the portable kernel.
#include "image/kernels/neon_kernels.h"

#if defined(QUIVEL_EMULATED_ISA) || defined(__aarch64__)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/kernel_support.h"
#include "image/kernels/neon_isa.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kBandRows = 4;    // output rows that share each loaded input vector
constexpr std::size_t kPhases = 4;
constexpr std::size_t kBlock = 16;      // outputs of one block: 4 phases x 4 lanes
constexpr std::size_t kChunkTaps = 16;  // taps of one weight vector: 4 elements of 4
constexpr std::uint64_t kLargestProduct = 255 * 255;
constexpr std::uint64_t kLargestLane = 0xFFFFFFFF;

using Sums = uint32x4_t[kBandRows][kPhases];

struct NeonLayout {
    std::uint64_t blocks = 0;        // of kBlock outputs
    std::uint64_t groups = 0;        // of 4 taps per matrix row
    std::uint64_t chunk_bytes = 0;   // weight bytes of one matrix row: whole 16-tap vectors
    std::uint64_t plane_length = 0;  // bytes of one padded single-channel row
    std::uint64_t band_inputs = 0;   // input rows under a band: matrix rows + band rows - 1
    std::uint64_t slots = 0;         // rows in the ring: band_inputs, no more than the image has
    bool wide = false;               // 64-bit sums
    std::uint64_t flush_rows = 0;    // with wide: input rows after which the lanes move out
};

NeonLayout neon_layout(const ConvolutionJob& job) {
    NeonLayout l;
    l.blocks = (job.width + kBlock - 1) / kBlock;
    l.groups = (job.matrix_width + 3) / 4;
    l.chunk_bytes = (l.groups + 3) / 4 * kChunkTaps;
    // The last load starts at (blocks - 1) x 16 + 3 + 4 (groups - 1) and spans 16 bytes.
    l.plane_length = l.blocks * kBlock + 4 * l.groups + kBlock;
    l.band_inputs = job.matrix_rows + kBandRows - 1;
    l.slots = std::min(l.band_inputs, job.rows);
    l.wide = job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums;
    l.flush_rows = kLargestLane / (job.matrix_width * kLargestProduct);
    return l;
}

bool lanes_hold_a_matrix_row(const ConvolutionJob& job) {
    return job.matrix_width * kLargestProduct <= kLargestLane;
}

// The kernel's working memory, in the order it is obtained.
struct NeonBufferSizes {
    std::uint64_t ring, held, weights, band_inputs, quotients;
    std::uint64_t total() const {
        return ring + held * sizeof(std::uint64_t) + weights +
               band_inputs * (sizeof(const std::uint8_t*) + sizeof(std::uint64_t)) + quotients;
    }
};

NeonBufferSizes neon_buffer_sizes(const ConvolutionJob& job, const NeonLayout& l) {
    return NeonBufferSizes{3 * l.slots * l.plane_length, l.slots,
                           3 * job.matrix_rows * l.chunk_bytes, l.band_inputs,
                           kBandRows * 3 * l.blocks * kBlock};
}

// Every matrix row's weights of each channel as bytes, [channel][matrix row][chunk_bytes],
// zero past the last tap.
void build_weights(const ConvolutionJob& job, const NeonLayout& l, std::uint8_t* weights) {
    for (int c = 0; c < 3; ++c) {
        for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
            const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
            std::uint8_t* taps = weights + (c * job.matrix_rows + my) * l.chunk_bytes;
            for (std::uint64_t mx = 0; mx < job.matrix_width; ++mx) taps[mx] = row[3 * mx];
        }
    }
}

// One input row as three padded single-channel rows of `length` bytes: byte k of plane c holds
// channel c of the pixel k - half_x columns from the job's first, that column clamped to the
// image's edges, which a strip's may lie beyond (see padded_span). The bytes past the last
// one a result reads repeat the last pixel copied, so every byte a load meets is defined.
void split_row(const ConvolutionJob& job, const std::uint8_t* row, std::uint64_t length,
               std::uint8_t* const (&planes)[3]) {
    const PaddedSpan span = padded_span(job, job.width + job.matrix_width - 1);
    const std::uint8_t* pixels = row + 3 * span.first;
    std::uint64_t x = 0;
    for (; x + kBlock <= span.count; x += kBlock) {
        const uint8x16x3_t channels = vld3q_u8(pixels + 3 * x);
        for (int c = 0; c < 3; ++c) vst1q_u8(planes[c] + span.offset + x, channels.val[c]);
    }
    for (; x < span.count; ++x) {
        for (int c = 0; c < 3; ++c) planes[c][span.offset + x] = pixels[3 * x + c];
    }
    const std::uint64_t end = span.offset + span.count;
    for (int c = 0; c < 3; ++c) {
        std::memset(planes[c], pixels[c], span.offset);
        std::memset(planes[c] + end, pixels[3 * (span.count - 1) + c], length - end);
    }
}

// Padded single-channel rows of the input rows, indexed by source row: slot s of channel c
// starts at bytes + (c x slots + s) x length and holds source row held[s].
struct PlaneRing {
    std::uint8_t* bytes;
    std::uint64_t slots;
    std::uint64_t length;
    std::uint64_t* held;  // UINT64_MAX for none
    std::uint8_t* plane(int channel, std::uint64_t slot) const {
        return bytes + (channel * slots + slot) * length;
    }
};

// Makes the ring hold every source row under the band of output rows from y, splitting only
// the rows it does not hold yet, and notes each band input row's slot. The band's source rows
// are consecutive once clamped and no more than the slots, so no two share a slot.
void fill_ring(const ConvolutionJob& job, std::uint64_t y,
                                   std::uint64_t band_inputs, const PlaneRing& ring,
                                   std::uint64_t* slot_of) {
    const auto half_y = static_cast<std::int64_t>(job.matrix_rows / 2);
    for (std::uint64_t j = 0; j < band_inputs; ++j) {
        const std::uint64_t source =
            clamp_index(static_cast<std::int64_t>(y + j) - half_y, job.rows);
        const std::uint64_t slot = source % ring.slots;
        slot_of[j] = slot;
        if (ring.held[slot] == source) continue;
        std::uint8_t* const planes[3] = {ring.plane(0, slot), ring.plane(1, slot),
                                         ring.plane(2, slot)};
        split_row(job, job.input + source * job.row_bytes, ring.length, planes);
        ring.held[slot] = source;
    }
}

// Adds taps 4 kElement .. 4 kElement + 3 of a 16-tap chunk to output rows kFirst .. kLast:
// at points at the chunk's first byte for the block, weights[i] holds the chunk of row i.
template <std::size_t kFirst, std::size_t kLast, int kElement>
QUIVEL_NEON_DOTPROD inline __attribute__((always_inline)) void add_element_taps(
    Sums& sums, const std::uint8_t* at, const uint8x16_t (&weights)[kBandRows]) {
    for (std::size_t p = 0; p < kPhases; ++p) {
        const uint8x16_t values = vld1q_u8(at + p + 4 * kElement);
        for (std::size_t i = kFirst; i <= kLast; ++i) {
            sums[i][p] = vdotq_laneq_u32(sums[i][p], values, weights[i], kElement);
        }
    }
}

// The first kElements elements of one chunk of taps, for output rows kFirst .. kLast; row i
// weighs through the chunk at w - i x stride.
template <std::size_t kFirst, std::size_t kLast, int kElements>
QUIVEL_NEON_DOTPROD inline __attribute__((always_inline)) void add_chunk_taps(
    Sums& sums, const std::uint8_t* at, const std::uint8_t* w, std::uint64_t stride) {
    uint8x16_t weights[kBandRows];
    for (std::size_t i = kFirst; i <= kLast; ++i) weights[i] = vld1q_u8(w - i * stride);
    add_element_taps<kFirst, kLast, 0>(sums, at, weights);
    if constexpr (kElements > 1) add_element_taps<kFirst, kLast, 1>(sums, at, weights);
    if constexpr (kElements > 2) add_element_taps<kFirst, kLast, 2>(sums, at, weights);
    if constexpr (kElements > 3) add_element_taps<kFirst, kLast, 3>(sums, at, weights);
}

// Where a band's sums come from for one channel and block: the padded row of each band input
// row at the block, and the matrix weights.
struct BandInputs {
    const std::uint8_t* const* planes;  // [band input row]
    std::uint64_t x0;                   // the block's first output
    const std::uint8_t* weights;        // the channel's [matrix row][chunk_bytes]
    std::uint64_t chunk_bytes;
    std::uint64_t whole_chunks;         // chunks of four elements; a part chunk may follow
    std::uint64_t matrix_rows;
};

// All taps of band input row j for output rows kFirst .. kLast (row i through matrix row
// j - i); kTail elements of a last part chunk follow the whole ones.
template <std::size_t kFirst, std::size_t kLast, int kTail>
QUIVEL_NEON_DOTPROD inline __attribute__((always_inline)) void add_row_taps(
    Sums& sums, const BandInputs& in, std::uint64_t j) {
    const std::uint8_t* at = in.planes[j] + in.x0;
    const std::uint8_t* w = in.weights + j * in.chunk_bytes;
    for (std::uint64_t chunk = 0; chunk < in.whole_chunks; ++chunk) {
        add_chunk_taps<kFirst, kLast, 4>(sums, at, w, in.chunk_bytes);
        at += kChunkTaps;
        w += kChunkTaps;
    }
    if constexpr (kTail > 0) add_chunk_taps<kFirst, kLast, kTail>(sums, at, w, in.chunk_bytes);
}

// add_row_taps for the output rows first .. last that band input row j reaches, pair = first x
// kBandRows + last: one inlined variant for each pair from kPair on.
template <int kTail, std::size_t kPair = 0>
QUIVEL_NEON_DOTPROD inline __attribute__((always_inline)) void add_edge_row_taps(
    Sums& sums, const BandInputs& in, std::uint64_t j, std::size_t pair) {
    if constexpr (kPair < kBandRows * kBandRows) {
        constexpr std::size_t kFirst = kPair / kBandRows, kLast = kPair % kBandRows;
        if constexpr (kFirst <= kLast) {
            if (pair == kPair) return add_row_taps<kFirst, kLast, kTail>(sums, in, j);
        }
        add_edge_row_taps<kTail, kPair + 1>(sums, in, j, pair);
    }
}

// add_row_taps for band input rows [j_begin, j_end) at the band's edges, each for the output
// rows it reaches.
template <int kTail>
QUIVEL_NEON_DOTPROD inline __attribute__((always_inline)) void add_edge_rows(
    Sums& sums, const BandInputs& in, std::uint64_t j_begin, std::uint64_t j_end) {
    for (std::uint64_t j = j_begin; j < j_end; ++j) {
        const std::uint64_t first = j < in.matrix_rows ? 0 : j - in.matrix_rows + 1;
        const std::uint64_t last = std::min<std::uint64_t>(kBandRows - 1, j);
        add_edge_row_taps<kTail>(sums, in, j, first * kBandRows + last);
    }
}

// The sums of band input rows [j_begin, j_end) for one block. The rows that reach all four
// output rows (j from 3 to matrix rows - 1) run as one loop; the few at the band's edges reach
// fewer and take the variant that fits. A function of its own, so that the compiler keeps the
// sums in registers across the loop.
template <int kTail>
QUIVEL_NEON_DOTPROD __attribute__((noinline)) void sum_band_rows(Sums& band_sums,
                                                                 const BandInputs& in,
                                                                 std::uint64_t j_begin,
                                                                 std::uint64_t j_end) {
    Sums sums;
    for (auto& row : sums) {
        for (auto& phase : row) phase = vdupq_n_u32(0);
    }
    const std::uint64_t all_begin = std::clamp<std::uint64_t>(kBandRows - 1, j_begin, j_end);
    const std::uint64_t all_end = std::clamp<std::uint64_t>(in.matrix_rows, all_begin, j_end);
    add_edge_rows<kTail>(sums, in, j_begin, all_begin);
    for (std::uint64_t j = all_begin; j < all_end; ++j) {
        add_row_taps<0, kBandRows - 1, kTail>(sums, in, j);
    }
    add_edge_rows<kTail>(sums, in, all_end, j_end);
    for (std::size_t i = 0; i < kBandRows; ++i) {
        for (std::size_t p = 0; p < kPhases; ++p) band_sums[i][p] = sums[i][p];
    }
}

using SumBandRows = void (*)(Sums&, const BandInputs&, std::uint64_t, std::uint64_t);

SumBandRows sum_band_rows_for(std::uint64_t groups) {
    switch (groups % 4) {
        case 1: return sum_band_rows<1>;
        case 2: return sum_band_rows<2>;
        case 3: return sum_band_rows<3>;
        default: return sum_band_rows<0>;
    }
}

// Divisors above this reach only callers that divide by more than the matrix brightness;
// 256 d < 2^32 no longer holds for them, and they divide one sum at a time.
constexpr std::int64_t kMaxVectorDivisor = 255 * 33025;

struct RowDivisor {
    std::int64_t value;
    uint32x4_t divisor;
    uint32x4_t largest_sum;  // 255 x divisor: sums above it all give 255
    float32x4_t reciprocal;
};

RowDivisor row_divisor(std::int64_t divisor) {
    const auto d = static_cast<std::uint32_t>(std::min(divisor, kMaxVectorDivisor));
    return RowDivisor{divisor, vdupq_n_u32(d), vdupq_n_u32(255 * d),
                      vdupq_n_f32(1.0f / static_cast<float>(divisor))};
}

// Exact quotients floor(n / d) of 4 sums 0 <= n < 2^31, saturated to 255, for divisors
// d <= 255 x 33,025 (so 256 d < 2^32). Why it is exact: n is first capped at 255 d, so the
// true quotient q is at most 255. The float estimate v = n x (1 / d) carries three roundings
// of at most 2^-24 relative each, so |v - n / d| < 255 x 2^-22 < 0.0001, and v rounded to the
// nearest integer is q or q + 1. The remainder n - estimate x d, exact in 32-bit lanes
// (|r| < d), is negative exactly when the estimate is q + 1; its sign bit corrects it.
// Adding 2^23 rounds, after which the float's low mantissa bits are the integer itself.
inline uint32x4_t divide_sums(uint32x4_t sums, const RowDivisor& d) {
    const uint32x4_t n = vminq_u32(sums, d.largest_sum);
    const float32x4_t estimate = vmulq_f32(vcvtq_f32_u32(n), d.reciprocal);
    const float32x4_t magic = vdupq_n_f32(8388608.0f);  // 2^23
    const uint32x4_t q = vsubq_u32(vreinterpretq_u32_f32(vaddq_f32(estimate, magic)),
                                   vreinterpretq_u32_f32(magic));
    const uint32x4_t remainder = vsubq_u32(n, vmulq_u32(q, d.divisor));
    return vsubq_u32(q, vshrq_n_u32(remainder, 31));
}

// count sums >= 0 into saturated quotient bytes, one at a time: for 64-bit sums, and for
// divisors the vectors do not serve.
template <typename Sum>
void divide_one_by_one(const Sum* sums, std::size_t count, std::int64_t divisor,
                       std::uint8_t* quotients) {
    for (std::size_t i = 0; i < count; ++i) {
        quotients[i] = static_cast<std::uint8_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(sums[i]) / divisor, 255));
    }
}

// One output row's phases of sums (lane l of phase p is output 4 l + p) as 16 quotient bytes
// in output order.
inline void store_quotients(const uint32x4_t (&phases)[kPhases],
                                                const RowDivisor& d, std::uint8_t* out) {
    if (d.value > kMaxVectorDivisor) {
        std::uint32_t sums[kBlock];
        for (std::size_t p = 0; p < kPhases; ++p) {
            std::uint32_t lanes[4];
            vst1q_u32(lanes, phases[p]);
            for (std::size_t l = 0; l < 4; ++l) sums[4 * l + p] = lanes[l];
        }
        return divide_one_by_one(sums, kBlock, d.value, out);
    }
    const uint16x8_t low = vcombine_u16(vqmovn_u32(divide_sums(phases[0], d)),
                                        vqmovn_u32(divide_sums(phases[1], d)));
    const uint16x8_t high = vcombine_u16(vqmovn_u32(divide_sums(phases[2], d)),
                                         vqmovn_u32(divide_sums(phases[3], d)));
    // Byte 4 p + l holds output 4 l + p.
    static constexpr std::uint8_t kToOutputOrder[16] = {0, 4, 8, 12, 1, 5, 9, 13,
                                                        2, 6, 10, 14, 3, 7, 11, 15};
    const uint8x16_t by_phase = vcombine_u8(vqmovn_u16(low), vqmovn_u16(high));
    vst1q_u8(out, vqtbl1q_u8(by_phase, vld1q_u8(kToOutputOrder)));
}

// Three rows of quotients (blue, green, red), whole blocks each, into width interleaved pixels;
// a part last block goes through scratch, so no write passes the row.
void join_row(const std::uint8_t* const (&planes)[3], std::uint64_t width,
                                  std::uint8_t* row) {
    for (std::uint64_t x = 0; x < width; x += kBlock) {
        const uint8x16x3_t pixels = {
            {vld1q_u8(planes[0] + x), vld1q_u8(planes[1] + x), vld1q_u8(planes[2] + x)}};
        if (x + kBlock <= width) {
            vst3q_u8(row + 3 * x, pixels);
        } else {
            std::uint8_t scratch[3 * kBlock];
            vst3q_u8(scratch, pixels);
            std::memcpy(row + 3 * x, scratch, 3 * (width - x));
        }
    }
}

// Everything one job needs across its bands.
struct NeonJob {
    const ConvolutionJob& job;
    NeonLayout layout;
    PlaneRing ring;
    const std::uint8_t* weights;
    const std::uint8_t** planes;  // [band input row]
    std::uint8_t* quotients;      // [band row][channel][blocks x 16]
    SumBandRows sum_rows;
    RowDivisor divisor;
    std::uint8_t* quotient_row(std::size_t row, int channel) const {
        return quotients + (3 * row + channel) * layout.blocks * kBlock;
    }
};

// The quotient rows of one channel for the band at y, block by block.
void convolve_band_channel(const NeonJob& n, const std::uint64_t* slot_of,
                                               int channel) {
    const NeonLayout& l = n.layout;
    for (std::uint64_t j = 0; j < l.band_inputs; ++j) n.planes[j] = n.ring.plane(channel, slot_of[j]);
    for (std::uint64_t x0 = 0; x0 < l.blocks * kBlock; x0 += kBlock) {
        const BandInputs in{n.planes, x0, n.weights + channel * n.job.matrix_rows * l.chunk_bytes,
                            l.chunk_bytes, l.groups / 4, n.job.matrix_rows};
        if (!l.wide) {
            Sums sums;
            n.sum_rows(sums, in, 0, l.band_inputs);
            for (std::size_t i = 0; i < kBandRows; ++i) {
                store_quotients(sums[i], n.divisor, n.quotient_row(i, channel) + x0);
            }
            continue;
        }
        std::uint64_t wide[kBandRows][kBlock] = {};
        for (std::uint64_t j = 0; j < l.band_inputs; j += l.flush_rows) {
            Sums sums;
            n.sum_rows(sums, in, j, std::min(l.band_inputs, j + l.flush_rows));
            for (std::size_t i = 0; i < kBandRows; ++i) {
                for (std::size_t p = 0; p < kPhases; ++p) {
                    std::uint32_t lanes[4];
                    vst1q_u32(lanes, sums[i][p]);
                    for (std::size_t lane = 0; lane < 4; ++lane) wide[i][4 * lane + p] += lanes[lane];
                }
            }
        }
        for (std::size_t i = 0; i < kBandRows; ++i) {
            divide_one_by_one(wide[i], kBlock, n.divisor.value, n.quotient_row(i, channel) + x0);
        }
    }
}

bool convolve_neon_dotprod_rows(const ConvolutionJob& job) {
    const NeonLayout l = neon_layout(job);
    const NeonBufferSizes sizes = neon_buffer_sizes(job, l);
    auto ring_bytes = try_obtain<std::uint8_t>(sizes.ring);
    auto held = try_obtain<std::uint64_t>(sizes.held);
    auto weights = try_obtain<std::uint8_t>(sizes.weights);
    auto planes = try_obtain<const std::uint8_t*>(sizes.band_inputs);
    auto slot_of = try_obtain<std::uint64_t>(sizes.band_inputs);
    auto quotients = try_obtain<std::uint8_t>(sizes.quotients);
    if (!ring_bytes || !held || !weights || !planes || !slot_of || !quotients) return false;

    build_weights(job, l, weights.get());
    std::fill_n(held.get(), l.slots, UINT64_MAX);
    const NeonJob n{job,
                    l,
                    PlaneRing{ring_bytes.get(), l.slots, l.plane_length, held.get()},
                    weights.get(),
                    planes.get(),
                    quotients.get(),
                    sum_band_rows_for(l.groups),
                    row_divisor(job.divisor)};
    for (std::uint64_t y = 0; y < job.rows; y += kBandRows) {
        fill_ring(job, y, l.band_inputs, n.ring, slot_of.get());
        for (int c = 0; c < 3; ++c) convolve_band_channel(n, slot_of.get(), c);
        const std::uint64_t rows = std::min<std::uint64_t>(kBandRows, job.rows - y);
        for (std::uint64_t i = 0; i < rows; ++i) {
            const std::uint8_t* const quotient_planes[3] = {n.quotient_row(i, 0),
                                                            n.quotient_row(i, 1),
                                                            n.quotient_row(i, 2)};
            join_row(quotient_planes, job.width, job.result + (y + i) * job.row_bytes);
            report_row(job, y + i);
        }
    }
    return true;
}

}  // namespace

bool convolve_neon_dotprod(const ConvolutionJob& job) {
    if (report_rows_of_empty_image(job)) return true;
    if (!lanes_hold_a_matrix_row(job)) return convolve_portable(job);
    return convolve_neon_dotprod_rows(job);
}

std::uint64_t neon_dotprod_working_bytes(const ConvolutionJob& job) {
    if (job.width == 0 || job.rows == 0) return 0;
    if (!lanes_hold_a_matrix_row(job)) return portable_working_bytes(job);
    return neon_buffer_sizes(job, neon_layout(job)).total();
}

void divide_sums_neon(const std::int32_t* sums, std::size_t count,
                                          std::int64_t divisor, std::uint8_t* quotients) {
    const RowDivisor d = row_divisor(divisor);
    for (std::size_t i = 0; i < count; i += kBlock) {
        const std::size_t n = std::min(kBlock, count - i);
        std::uint32_t block[kBlock] = {};
        std::uint8_t bytes[kBlock];
        std::memcpy(block, sums + i, n * sizeof(std::uint32_t));
        uint32x4_t phases[kPhases];
        // store_quotients takes output 4 l + p from lane l of phase p.
        for (std::size_t p = 0; p < kPhases; ++p) {
            const std::uint32_t lanes[4] = {block[p], block[4 + p], block[8 + p], block[12 + p]};
            phases[p] = vld1q_u32(lanes);
        }
        store_quotients(phases, d, bytes);
        std::memcpy(quotients + i, bytes, n);
    }
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
