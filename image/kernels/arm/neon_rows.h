// What the NEON kernels share around their multiply-adds: the padded single-channel rows and
// their ring, the band of four output rows that every loaded input vector feeds, the sums of a
// band (32-bit lanes, moved into 64-bit sums for large matrices), the exact division and the
// interleaving back into pixels. Each kernel brings its multiply-adds as a Taps type:
//
//   Weight            the type of one matrix weight in a weight vector
//   kElementTaps      taps one by-element multiply takes from the weight vector
//   kChunkElements    elements of one weight vector (a chunk)
//   output(v, lane)   the output of the block (0 .. 15) that lane `lane` of sums vector v holds
//   kDenseElements    the longest matrix row, in elements, that takes the dense band (0: none)
//   kHeldElements     the longest matrix row, in elements, that takes the held band (0: none)
//   kHeldInSourceOrder  the held band keeps the source's order at every height, not only where
//                     it stores late (see QUIVEL_IN_SOURCE_ORDER and kLateStoreRows)
//   kLongBand         dense matrices wider than kDenseElements take the long dense band
//   Held, hold(w)     the register that holds a chunk of weights, and its load from w
//   add_held<kFirst, kLast, kElements, kOffset>(sums, at, weights)
//                     adds the first kElements elements of a chunk of taps to output rows
//                     kFirst .. kLast: at is the chunk's first byte of a padded row for the
//                     block, and row i weighs through weights[i] from its element
//                     element_offset(kOffset, i)
//
// A chunk spans kChunkTaps = kChunkElements x kElementTaps taps and as many bytes of a padded
// row. Only the elements of the tap plan's runs are multiplied (see tap_plan.h; the unit is an
// element, planned over the band's reach), each run in whole chunks from its first element and
// a part chunk of the rest, so zero elements and zero rows cost nothing. The including file defines
// QUIVEL_NEON_TAPS as the target attribute its add_held needs.
//
// Why the 32-bit lanes cannot wrap: a lane is unsigned and holds up to 2^32 - 1 =
// 66,051 x 255 x 255 + 1,020, so it takes any sum of up to 66,051 products. Matrices of up to
// kMaxMatrixPixelsFor32BitSums pixels (sums below 2^31, as the division needs) sum whole in
// it. Larger ones move the lanes into 64-bit sums every flush_rows input rows, after at most
// flush_rows x matrix width products; a matrix row of more than 66,051 pixels, which would
// wrap a lane on its own, goes to the portable kernel.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "image/kernels/arm/neon_isa.h"
#include "image/kernels/convolution_kernels.h"
#include "image/kernels/exact_division.h"
#include "image/kernels/kernel_support.h"
#include "image/kernels/multiply_high_division.h"
#include "image/kernels/plane_ring.h"
#include "image/kernels/tap_plan.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kBandRows = 4;  // output rows that share each loaded input vector
constexpr std::size_t kVectors = 4;   // sums vectors of one output row of a block
constexpr std::size_t kBlock = 16;    // outputs of one block: 4 vectors x 4 lanes
// The quotients of a band, in blocks: a block's output rows of one channel in consecutive
// kBlock bytes, so that one store takes all four, and its three channels one after another, so
// that the join reads them close together.
constexpr std::uint64_t kQuotientBlock = 3 * kBandRows * kBlock;
constexpr std::uint64_t kLargestProduct = 255 * 255;
constexpr std::uint64_t kLargestLane = 0xFFFFFFFF;

using Sums = uint32x4_t[kBandRows][kVectors];
// For each output row i of a band, the element of its weight register where its taps begin, in
// byte i. A number, not an array: g++ 12 took instantiations that differed only in an array
// template argument for one another.
using ElementOffsets = std::uint32_t;
constexpr int element_offset(ElementOffsets offsets, std::size_t row) {
    return static_cast<int>(offsets >> (8 * row) & 0xFF);
}

template <typename Taps>
constexpr std::size_t kChunkTaps = Taps::kChunkElements* Taps::kElementTaps;

struct NeonLayout {
    std::uint64_t blocks = 0;        // of kBlock outputs
    std::uint64_t elements = 0;      // of a matrix row's taps, kElementTaps each
    std::uint64_t row_weights = 0;   // weights of one matrix row: whole chunks
    std::uint64_t plane_length = 0;  // bytes of one padded single-channel row
    std::uint64_t band_inputs = 0;   // input rows under a band: matrix rows + band rows - 1
    std::uint64_t slots = 0;         // rows in the ring: band_inputs, no more than the image has
    bool wide = false;               // 64-bit sums
    std::uint64_t flush_rows = 0;    // with wide: input rows after which the lanes move out
    std::uint64_t runs = 0;          // tap runs of one channel, at most
};

template <typename Taps>
NeonLayout neon_layout(const ConvolutionJob& job) {
    NeonLayout l;
    l.blocks = (job.width + kBlock - 1) / kBlock;
    l.elements = (job.matrix_width + Taps::kElementTaps - 1) / Taps::kElementTaps;
    const std::uint64_t chunks = (l.elements + Taps::kChunkElements - 1) / Taps::kChunkElements;
    l.row_weights = chunks * kChunkTaps<Taps>;
    // A load starts at most 3 + the last element's first tap past the block's first output,
    // and spans 16 bytes.
    l.plane_length = l.blocks * kBlock + 3 + Taps::kElementTaps * l.elements + kBlock;
    l.band_inputs = job.matrix_rows + kBandRows - 1;
    l.slots = std::min(l.band_inputs, job.rows);
    l.wide = job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums;
    l.flush_rows = kLargestLane / (job.matrix_width * kLargestProduct);
    l.runs = tap_run_capacity(job, Taps::kElementTaps, kBandRows);
    return l;
}

bool lanes_hold_a_matrix_row(const ConvolutionJob& job) {
    return job.matrix_width * kLargestProduct <= kLargestLane;
}

// The kernel's working memory, in the order it is obtained.
struct NeonBufferSizes {
    std::uint64_t ring, held, weights, band_inputs, quotients, runs;
    std::uint64_t total() const {
        return ring + held * sizeof(std::uint64_t) + weights +
               band_inputs * (sizeof(const std::uint8_t*) + sizeof(std::uint64_t)) + quotients +
               runs * sizeof(TapRun);
    }
};

// Weight rows of a channel: the matrix rows and kBandRows - 1 rows of zeros after them, which
// the band's first rows weigh through where a small matrix does not reach (see add_edge_run).
std::uint64_t weight_rows(const ConvolutionJob& job) { return job.matrix_rows + kBandRows - 1; }

template <typename Taps>
NeonBufferSizes neon_buffer_sizes(const ConvolutionJob& job, const NeonLayout& l) {
    // A part chunk of a run loads a whole chunk of weights: one more chunk after the last row.
    return NeonBufferSizes{
        3 * l.slots * l.plane_length,
        l.slots,
        (3 * weight_rows(job) * l.row_weights + kChunkTaps<Taps>)*sizeof(typename Taps::Weight),
        l.band_inputs,
        l.blocks * kQuotientBlock,
        3 * l.runs};
}

// Every matrix row's weights of each channel, [channel][weight row][row_weights], zero past
// the last tap and in the rows after the matrix's. A part chunk may load weights of the next
// row past its run's end; those elements are never multiplied.
template <typename Weight>
void build_weights(const ConvolutionJob& job, const NeonLayout& l, Weight* weights) {
    for (int c = 0; c < 3; ++c) {
        for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
            const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
            Weight* taps = weights + (c * weight_rows(job) + my) * l.row_weights;
            for (std::uint64_t mx = 0; mx < job.matrix_width; ++mx) taps[mx] = row[3 * mx];
        }
    }
}

// kStep blocks of pixels from pixels + 3 x at into the planes at at: the loads before the
// stores, so that fewer loads wait behind a store that might alias them (the estimate lets
// none pass), and each channel's four blocks in one store.
template <std::size_t kStep>
inline __attribute__((always_inline)) void split_blocks(const std::uint8_t* pixels,
                                                        std::uint64_t at,
                                                        std::uint8_t* const (&planes)[3]) {
    uint8x16x3_t channels[kStep];
    for (std::size_t k = 0; k < kStep; ++k) {
        channels[k] = vld3q_u8(pixels + 3 * (at + k * kBlock));
    }
    for (std::size_t k = 0; k < kStep; k += 4) {
        for (int c = 0; c < 3; ++c) {
            store_four(planes[c] + at + k * kBlock, channels[k].val[c], channels[k + 1].val[c],
                       channels[k + 2].val[c], channels[k + 3].val[c]);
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
    // Eight blocks a step (four at the end), which halved the wait behind the stores against
    // four (an estimate).
    std::uint8_t* const from_offset[3] = {planes[0] + span.offset, planes[1] + span.offset,
                                          planes[2] + span.offset};
    for (; x + 8 * kBlock <= span.count; x += 8 * kBlock) split_blocks<8>(pixels, x, from_offset);
    if (x + 4 * kBlock <= span.count) {
        split_blocks<4>(pixels, x, from_offset);
        x += 4 * kBlock;
    }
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

// Padded single-channel rows of the input rows (see plane_ring.h): slot s of channel c
// starts at bytes + (c x slots + s) x length.
struct PlaneRing {
    std::uint8_t* bytes;
    std::uint64_t length;
    RingSlots rows;
    std::uint8_t* plane(int channel, std::uint64_t slot) const {
        return bytes + (channel * rows.slots + slot) * length;
    }
};

// Makes the ring hold every source row under the band of output rows from y, splitting only
// the rows it does not hold yet, and notes each band input row's slot.
void fill_ring(const ConvolutionJob& job, std::uint64_t y, std::uint64_t band_inputs,
               const PlaneRing& ring, std::uint64_t* slot_of) {
    for (std::uint64_t j = 0; j < band_inputs; ++j) {
        const std::uint64_t source = ring.rows.source_row(y, j);
        const std::uint64_t slot = ring.rows.slot_of(source);
        slot_of[j] = slot;
        if (!ring.rows.take(source)) continue;
        std::uint8_t* const planes[3] = {ring.plane(0, slot), ring.plane(1, slot),
                                         ring.plane(2, slot)};
        split_row(job, job.input + source * job.row_bytes, ring.length, planes);
    }
}

// The divisor in every lane: the multiplier and shift of multiply_high_division.h where they
// are exact (every divisor from 2 to 2^22), else the float division of exact_division.h.
struct RowDivisor {
    std::int64_t value;
    bool multiply_high;
    int32x4_t multiplier;
    int32x4_t byte_shift;  // 24 - s (see divide_sums_multiply_high)
    uint32x4_t divisor;
    uint32x4_t largest_sum;
    float32x4_t reciprocal;
};

RowDivisor row_divisor(std::int64_t divisor) {
    const VectorDivisor d = vector_divisor(divisor);
    const MultiplyHighDivisor m = multiply_high_divisor(divisor);
    return RowDivisor{d.value,
                      m.exact,
                      vdupq_n_s32(m.multiplier),
                      vdupq_n_s32(24 - m.shift),
                      vdupq_n_u32(d.capped),
                      vdupq_n_u32(d.largest_sum),
                      vdupq_n_f32(d.reciprocal)};
}

// divide_lane_multiply_high (multiply_high_division.h, where the proof is) on 4 lanes, for
// sums 0 <= n < 2^31: each lane's top byte is its quotient saturated to 255. One saturating
// shift by 24 - s both divides by 2^s and saturates: it puts floor(h / 2^s) in the top byte
// whenever that is below 256, and fills the lane with ones when it is not.
inline uint32x4_t divide_sums_multiply_high(uint32x4_t sums, int32x4_t multiplier,
                                            int32x4_t byte_shift) {
    const int32x4_t high = vqdmulhq_s32(vreinterpretq_s32_u32(sums), multiplier);
    return vqshlq_u32(vreinterpretq_u32_s32(high), byte_shift);
}

// divide_lane (exact_division.h, where the proof is) on 4 lanes: floor(n / d) saturated to
// 255, for sums 0 <= n < 2^31 and divisors up to kMaxVectorDivisor.
inline uint32x4_t divide_sums_by_float(uint32x4_t sums, const RowDivisor& d) {
    const uint32x4_t n = vminq_u32(sums, d.largest_sum);
    const float32x4_t estimate = vmulq_f32(vcvtq_f32_u32(n), d.reciprocal);
    const float32x4_t magic = vdupq_n_f32(kRoundingMagic);
    const uint32x4_t q =
        vsubq_u32(vreinterpretq_u32_f32(vaddq_f32(estimate, magic)), vreinterpretq_u32_f32(magic));
    const uint32x4_t remainder = vsubq_u32(n, vmulq_u32(q, d.divisor));
    return vsubq_u32(q, vshrq_n_u32(remainder, 31));
}

// 16 quotient bytes from vector v lane l at byte 4 v + l into output order.
template <typename Taps>
inline uint8x16_t in_output_order(uint8x16_t by_vector) {
    if constexpr (Taps::output(1, 0) == 4) {
        return by_vector;
    } else {
        std::uint8_t order[kBlock];  // byte k of the result is byte order[k] of by_vector
        for (std::size_t v = 0; v < kVectors; ++v) {
            for (std::size_t l = 0; l < 4; ++l) {
                order[Taps::output(v, l)] = static_cast<std::uint8_t>(4 * v + l);
            }
        }
        return vqtbl1q_u8(by_vector, vld1q_u8(order));
    }
}

// Four quotient vectors, each lane at most 2^31 - 1, as 16 saturated bytes in output order.
template <typename Taps>
inline uint8x16_t quotient_bytes(const uint32x4_t (&q)[kVectors]) {
    const uint16x8_t low = vcombine_u16(vqmovn_u32(q[0]), vqmovn_u32(q[1]));
    const uint16x8_t high = vcombine_u16(vqmovn_u32(q[2]), vqmovn_u32(q[3]));
    return in_output_order<Taps>(vcombine_u8(vqmovn_u16(low), vqmovn_u16(high)));
}

// Four vectors of divide_sums_multiply_high's lanes as their top bytes in output order.
template <typename Taps>
inline uint8x16_t top_bytes(const uint32x4_t (&q)[kVectors]) {
    const uint16x8_t low = vuzp2q_u16(vreinterpretq_u16_u32(q[0]), vreinterpretq_u16_u32(q[1]));
    const uint16x8_t high = vuzp2q_u16(vreinterpretq_u16_u32(q[2]), vreinterpretq_u16_u32(q[3]));
    return in_output_order<Taps>(vuzp2q_u8(vreinterpretq_u8_u16(low), vreinterpretq_u8_u16(high)));
}

// One output row's sums vectors of a block as 16 quotient bytes in output order.
template <typename Taps>
inline __attribute__((always_inline)) void store_quotients(const uint32x4_t (&sums)[kVectors],
                                                           const RowDivisor& d, std::uint8_t* out) {
    uint32x4_t q[kVectors];
    if (d.multiply_high) {
        for (std::size_t v = 0; v < kVectors; ++v) {
            q[v] = divide_sums_multiply_high(sums[v], d.multiplier, d.byte_shift);
        }
        return vst1q_u8(out, top_bytes<Taps>(q));
    }
    if (d.value <= kMaxVectorDivisor) {
        for (std::size_t v = 0; v < kVectors; ++v) q[v] = divide_sums_by_float(sums[v], d);
    } else {
        std::uint32_t in_order[kBlock];
        for (std::size_t v = 0; v < kVectors; ++v) {
            std::uint32_t lanes[4];
            vst1q_u32(lanes, sums[v]);
            for (std::size_t l = 0; l < 4; ++l) in_order[Taps::output(v, l)] = lanes[l];
        }
        return divide_one_by_one(in_order, kBlock, d.value, out);
    }
    vst1q_u8(out, quotient_bytes<Taps>(q));
}

// Where the quotients of a band go for one channel: output row i of the block from x0 at
// band_block(out, x0) + i x kBlock, one byte an output.
struct BandQuotients {
    std::uint8_t* channel;
};

inline std::uint8_t* band_block(std::uint8_t* channel, std::uint64_t x0) {
    return channel + x0 / kBlock * kQuotientBlock;
}

// A divisor with an exact multiplier and where its quotients go, held in registers: the
// quotients' byte stores may alias anything in memory, which would have the constants loaded
// again after each.
struct BandDivision {
    int32x4_t multiplier;
    int32x4_t byte_shift;
    std::uint8_t* channel;
};

// The quotients of a block's band, unrolled, so that the sums never leave their registers.
template <typename Taps>
inline __attribute__((always_inline)) void divide_band_sums(const Sums& sums, const BandDivision& b,
                                                            uint8x16_t (&rows)[kBandRows]) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kBandRows; ++i) {
        uint32x4_t q[kVectors];
#pragma GCC unroll 4
        for (std::size_t v = 0; v < kVectors; ++v) {
            q[v] = divide_sums_multiply_high(sums[i][v], b.multiplier, b.byte_shift);
        }
        rows[i] = top_bytes<Taps>(q);
    }
}

inline __attribute__((always_inline)) void store_band_rows(std::uint8_t* out,
                                                           const uint8x16_t (&rows)[kBandRows]) {
    for (std::size_t i = 0; i < kBandRows; ++i) vst1q_u8(out + i * kBlock, rows[i]);
}

template <typename Taps>
inline __attribute__((always_inline)) void store_band_quotients(const Sums& sums,
                                                                const BandDivision& b,
                                                                std::uint64_t x0) {
    uint8x16_t rows[kBandRows];
    divide_band_sums<Taps>(sums, b, rows);
    store_band_rows(band_block(b.channel, x0), rows);
}

// Where a band's sums come from for one channel and block: the padded row of each band input
// row, the matrix weights, and the channel's tap runs over the band's reach.
template <typename Taps>
struct BandInputs {
    const std::uint8_t* const* planes;     // [band input row]
    std::uint64_t x0;                      // the block's first output
    const typename Taps::Weight* weights;  // the channel's [weight row][row_weights]
    std::uint64_t row_weights;
    std::uint64_t matrix_rows;
    const TapRun* runs;  // in row order
    std::size_t run_count;
};

// The first kElements elements of a chunk for output rows kFirst .. kLast, row i weighing
// through the weights at w - i x stride.
template <typename Taps, std::size_t kFirst, std::size_t kLast, int kElements>
QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void add_chunk(
    Sums& sums, const std::uint8_t* at, const typename Taps::Weight* w, std::uint64_t stride) {
    typename Taps::Held weights[kBandRows];
    for (std::size_t i = kFirst; i <= kLast; ++i) weights[i] = Taps::hold(w - i * stride);
    Taps::template add_held<kFirst, kLast, kElements, 0>(sums, at, weights);
}

// The elements of one run (a band input row j) for output rows kFirst .. kLast (row i through
// matrix row j - i): whole chunks from its first element, then the rest one element at a time.
// One body for the rest, not one per length: with three bodies the compiler ran out of
// registers and kept the sums on the stack through the whole loop.
template <typename Taps, std::size_t kFirst, std::size_t kLast>
QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void add_run_taps(Sums& sums,
                                                                         const BandInputs<Taps>& in,
                                                                         const TapRun& run) {
    const std::uint64_t first_tap = std::uint64_t{run.first} * Taps::kElementTaps;
    const std::uint8_t* at = in.planes[run.row] + in.x0 + first_tap;
    const typename Taps::Weight* w = in.weights + run.row * in.row_weights + first_tap;
    std::uint32_t left = run.count;
    for (; left >= Taps::kChunkElements; left -= Taps::kChunkElements) {
        add_chunk<Taps, kFirst, kLast, Taps::kChunkElements>(sums, at, w, in.row_weights);
        at += kChunkTaps<Taps>;
        w += kChunkTaps<Taps>;
    }
    for (; left > 0; --left) {
        add_chunk<Taps, kFirst, kLast, 1>(sums, at, w, in.row_weights);
        at += Taps::kElementTaps;
        w += Taps::kElementTaps;
    }
}

// The edge variants below are inline in the CPU's own build, so that the sums stay in registers
// through the whole band even where every run is at an edge (a matrix of fewer than four rows);
// out of line, they took the sums by address and kept them in memory, storing after every
// multiply-add. The emulated build keeps them out of line: SIMDe's vectors are memory anyway,
// and inline they took over twenty minutes to compile under the sanitizers. (So do the kernels'
// steps of one element, without which the held band's rows took ten minutes.)
#if defined(QUIVEL_EMULATED_ISA)
#define QUIVEL_EDGE_RUN __attribute__((noinline))
#else
#define QUIVEL_EDGE_RUN inline __attribute__((always_inline))
#endif

// add_run_taps for a run at the band's edges, which reaches only some output rows: row j < 3
// reaches rows 0 .. j (through the zero rows after the matrix where j - i is past its last
// row), and a row j past the matrix's last reaches rows j - matrix rows + 1 .. 3. There are at
// most six such rows a band.
template <typename Taps>
QUIVEL_NEON_TAPS QUIVEL_EDGE_RUN void add_edge_run(Sums& sums, const BandInputs<Taps>& in,
                                                   const TapRun& run) {
    const std::uint64_t j = run.row;
    const std::uint64_t first = j < kBandRows - 1 ? 0 : j - in.matrix_rows + 1;
    switch (j < kBandRows - 1 ? j : kBandRows - 1 + first) {
        case 0: add_run_taps<Taps, 0, 0>(sums, in, run); break;
        case 1: add_run_taps<Taps, 0, 1>(sums, in, run); break;
        case 2: add_run_taps<Taps, 0, 2>(sums, in, run); break;
        case 4: add_run_taps<Taps, 1, 3>(sums, in, run); break;
        case 5: add_run_taps<Taps, 2, 3>(sums, in, run); break;
        default: add_run_taps<Taps, 3, 3>(sums, in, run); break;
    }
}

// Adds the runs of band input rows [j_begin, j_end) of one block to sums. The runs of rows
// that reach all four output rows (j from 3 to matrix rows - 1) run inline; the few at the
// band's edges reach fewer and take the variant that fits.
template <typename Taps>
QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void add_band_runs(
    Sums& sums, const BandInputs<Taps>& in, std::uint64_t j_begin, std::uint64_t j_end) {
    for (std::size_t r = 0; r < in.run_count; ++r) {
        const TapRun& run = in.runs[r];
        if (run.row < j_begin) continue;
        if (run.row >= j_end) break;
        if (run.row >= kBandRows - 1 && run.row < in.matrix_rows) {
            add_run_taps<Taps, 0, kBandRows - 1>(sums, in, run);
        } else {
            add_edge_run<Taps>(sums, in, run);
        }
    }
}

inline __attribute__((always_inline)) void zero_sums(Sums& sums) {
    for (auto& row : sums) {
        for (auto& vector : row) vector = vdupq_n_u32(0);
    }
}

// For a divisor with an exact multiplier.
inline BandDivision band_division(const RowDivisor& d, const BandQuotients& out) {
    return BandDivision{d.multiplier, d.byte_shift, out.channel};
}

// g++'s scheduling before register allocation hoisted every input row's loads of a held band
// above its multiply-adds and ran out of registers: the widening kernel kept its widened values
// on the stack, and the dot-product kernel the quotients it stores late; in the long band's
// chunk loop it moved the sums between registers on every turn. In the source's order, the
// input rows one after another, they stay where they are.
#if defined(__GNUC__) && !defined(__clang__) && !defined(QUIVEL_EMULATED_ISA)
#define QUIVEL_IN_SOURCE_ORDER __attribute__((optimize("no-schedule-insns")))
#else
#define QUIVEL_IN_SOURCE_ORDER
#endif

// The quotients of every block of a band for one channel, through its tap runs. A function of
// its own, so that the compiler keeps the sums in registers from the first multiply-add of a
// block to its division.
template <typename Taps>
QUIVEL_NEON_TAPS QUIVEL_IN_SOURCE_ORDER __attribute__((noinline)) void divide_band_runs(
    BandInputs<Taps> in, std::uint64_t blocks, const RowDivisor& d, const BandQuotients& out) {
    if (d.multiply_high) {
        const BandDivision division = band_division(d, out);
        for (std::uint64_t x0 = 0; x0 < blocks * kBlock; x0 += kBlock) {
            in.x0 = x0;
            Sums sums;
            zero_sums(sums);
            add_band_runs<Taps>(sums, in, 0, UINT64_MAX);
            store_band_quotients<Taps>(sums, division, x0);
        }
        return;
    }
    for (std::uint64_t x0 = 0; x0 < blocks * kBlock; x0 += kBlock) {
        in.x0 = x0;
        Sums sums;
        zero_sums(sums);
        add_band_runs<Taps>(sums, in, 0, UINT64_MAX);
        for (std::size_t i = 0; i < kBandRows; ++i) {
            store_quotients<Taps>(sums[i], d, band_block(out.channel, x0) + i * kBlock);
        }
    }
}

// The sums of the runs of band input rows [j_begin, j_end) for one block, for the 64-bit path.
template <typename Taps>
QUIVEL_NEON_TAPS __attribute__((noinline)) void sum_band_rows(Sums& band_sums,
                                                              const BandInputs<Taps>& in,
                                                              std::uint64_t j_begin,
                                                              std::uint64_t j_end) {
    Sums sums;
    zero_sums(sums);
    add_band_runs<Taps>(sums, in, j_begin, j_end);
    for (std::size_t i = 0; i < kBandRows; ++i) {
        for (std::size_t v = 0; v < kVectors; ++v) band_sums[i][v] = sums[i][v];
    }
}

// Whether a channel's plan is dense for a matrix of `elements` elements a row: every band
// input row one run over all its elements, in row order.
inline bool plan_is_dense(const TapRun* runs, std::size_t count, std::uint64_t band_inputs,
                          std::uint64_t elements) {
    if (count != band_inputs) return false;
    for (std::size_t j = 0; j < count; ++j) {
        if (runs[j].row != j || runs[j].first != 0 || runs[j].count != elements) return false;
    }
    return true;
}

// Elements 0 .. kElements - 1 of a band input row for output rows kFirst .. kLast: whole
// chunks, then a part chunk.
template <typename Taps, int kElements, std::size_t kFirst, std::size_t kLast>
QUIVEL_NEON_TAPS QUIVEL_EDGE_RUN void add_dense_row(Sums& sums, const std::uint8_t* at,
                                                    const typename Taps::Weight* w,
                                                    std::uint64_t stride) {
    if constexpr (kElements > Taps::kChunkElements) {
        add_chunk<Taps, kFirst, kLast, Taps::kChunkElements>(sums, at, w, stride);
        add_dense_row<Taps, kElements - Taps::kChunkElements, kFirst, kLast>(
            sums, at + kChunkTaps<Taps>, w + kChunkTaps<Taps>, stride);
    } else {
        add_chunk<Taps, kFirst, kLast, kElements>(sums, at, w, stride);
    }
}

// The elements of a band input row of whole chunks and a part of kPart elements, for output
// rows kFirst .. kLast: the chunks in a loop, for matrices wider than the dense band's.
template <typename Taps, int kPart, std::size_t kFirst, std::size_t kLast>
QUIVEL_NEON_TAPS QUIVEL_EDGE_RUN void add_long_row(Sums& sums, const std::uint8_t* at,
                                                   const typename Taps::Weight* w,
                                                   std::uint64_t stride, std::uint64_t chunks) {
    for (std::uint64_t c = 0; c < chunks; ++c) {
        add_chunk<Taps, kFirst, kLast, Taps::kChunkElements>(sums, at, w, stride);
        at += kChunkTaps<Taps>;
        w += kChunkTaps<Taps>;
    }
    if constexpr (kPart > 0) add_chunk<Taps, kFirst, kLast, kPart>(sums, at, w, stride);
}

// How the dense band adds one band input row: rows of kElements elements unrolled, or of whole
// chunks in a loop and a part of kPart elements.
template <typename Taps, int kElements>
struct ShortRow {
    std::uint64_t stride;
    template <std::size_t kFirst, std::size_t kLast>
    QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void add(
        Sums& sums, const std::uint8_t* at, const typename Taps::Weight* w) const {
        add_dense_row<Taps, kElements, kFirst, kLast>(sums, at, w, stride);
    }
};
template <typename Taps, int kPart>
struct LongRow {
    std::uint64_t stride;
    std::uint64_t chunks;  // whole ones
    template <std::size_t kFirst, std::size_t kLast>
    QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void add(
        Sums& sums, const std::uint8_t* at, const typename Taps::Weight* w) const {
        add_long_row<Taps, kPart, kFirst, kLast>(sums, at, w, stride, chunks);
    }
};

// divide_band_runs for a dense plan and a divisor with an exact multiplier: the band input
// rows in a fixed order, each with the output rows it reaches known at compile time, so that a
// block reads no runs, picks no variants and takes no branch but its rows' loops. Row j weighs
// output row i through matrix row j - i; a matrix of three rows or more has three rows at each
// edge of the band, reaching 1, 2, 3 output rows.
template <typename Taps, typename Row>
QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void dense_band(const BandInputs<Taps>& in,
                                                                       std::uint64_t blocks,
                                                                       const RowDivisor& d,
                                                                       const BandQuotients& out,
                                                                       const Row& row) {
    const std::uint8_t* const* p = in.planes;
    const typename Taps::Weight* w = in.weights;
    const std::uint64_t k = in.row_weights;
    const std::uint64_t rows = in.matrix_rows;
    const BandDivision division = band_division(d, out);
    for (std::uint64_t x0 = 0; x0 < blocks * kBlock; x0 += kBlock) {
        Sums sums;
        zero_sums(sums);
        if (rows >= kBandRows - 1) {
            row.template add<0, 0>(sums, p[0] + x0, w);
            row.template add<0, 1>(sums, p[1] + x0, w + k);
            row.template add<0, 2>(sums, p[2] + x0, w + 2 * k);
            for (std::uint64_t j = 3; j < rows; ++j) {
                row.template add<0, 3>(sums, p[j] + x0, w + j * k);
            }
            row.template add<1, 3>(sums, p[rows] + x0, w + rows * k);
            row.template add<2, 3>(sums, p[rows + 1] + x0, w + (rows + 1) * k);
            row.template add<3, 3>(sums, p[rows + 2] + x0, w + (rows + 2) * k);
        } else if (rows == 2) {
            row.template add<0, 0>(sums, p[0] + x0, w);
            row.template add<0, 1>(sums, p[1] + x0, w + k);
            row.template add<1, 2>(sums, p[2] + x0, w + 2 * k);
            row.template add<2, 3>(sums, p[3] + x0, w + 3 * k);
            row.template add<3, 3>(sums, p[4] + x0, w + 4 * k);
        } else {
            row.template add<0, 0>(sums, p[0] + x0, w);
            row.template add<1, 1>(sums, p[1] + x0, w + k);
            row.template add<2, 2>(sums, p[2] + x0, w + 2 * k);
            row.template add<3, 3>(sums, p[3] + x0, w + 3 * k);
        }
        store_band_quotients<Taps>(sums, division, x0);
    }
}

// The dense band of kElements elements a row, up to Taps::kDenseElements.
template <typename Taps, int kElements>
QUIVEL_NEON_TAPS __attribute__((noinline)) void divide_dense_band(const BandInputs<Taps>& in,
                                                                  std::uint64_t blocks,
                                                                  const RowDivisor& d,
                                                                  const BandQuotients& out) {
    dense_band<Taps>(in, blocks, d, out, ShortRow<Taps, kElements>{in.row_weights});
}

// The dense band of longer rows: whole chunks and a part of kPart elements.
template <typename Taps, int kPart>
QUIVEL_NEON_TAPS QUIVEL_IN_SOURCE_ORDER __attribute__((noinline)) void divide_long_band(
    const BandInputs<Taps>& in, std::uint64_t blocks, const RowDivisor& d,
    const BandQuotients& out) {
    const std::uint64_t chunks = in.row_weights / kChunkTaps<Taps> - (kPart > 0 ? 1 : 0);
    dense_band<Taps>(in, blocks, d, out, LongRow<Taps, kPart>{in.row_weights, chunks});
}

template <typename Taps>
using DivideBand = void (*)(const BandInputs<Taps>&, std::uint64_t, const RowDivisor&,
                            const BandQuotients&);

// The dense band of each row length, by elements - 1.
template <typename Taps, std::size_t... kIndex>
constexpr auto dense_bands(std::index_sequence<kIndex...>) {
    return std::array<DivideBand<Taps>, sizeof...(kIndex)>{
        &divide_dense_band<Taps, static_cast<int>(kIndex) + 1>...};
}

// The long dense band of each part chunk, by its elements.
template <typename Taps, std::size_t... kIndex>
constexpr auto long_bands(std::index_sequence<kIndex...>) {
    return std::array<DivideBand<Taps>, sizeof...(kIndex)>{
        &divide_long_band<Taps, static_cast<int>(kIndex)>...};
}

// The held band: for dense matrices of up to kHeldRows rows of one chunk, every weight held in a
// register for the whole band and every band input row unrolled with the output rows it
// reaches, so that a block is one run of code from its first multiply-add to its quotients'
// store, loading nothing but its input.
constexpr std::size_t kHeldRows = 8;

// A held register takes as many matrix rows of kElements elements as it has room for: row r
// in register r / kRowsPerHeld, from element (r mod kRowsPerHeld) x kElements. Packed so, a
// 7 x 7 matrix's weights take 4 registers instead of 7, which leaves the band room for its
// quotients of a block to wait for the next block's loads (see held_band).
template <typename Taps, int kElements>
constexpr std::size_t kRowsPerHeld = Taps::kChunkElements / kElements;
template <typename Taps, int kElements, std::size_t kRows>
constexpr std::size_t kHeldRegisters =
    (kRows + kRowsPerHeld<Taps, kElements> - 1) / kRowsPerHeld<Taps, kElements>;

template <typename Taps, int kElements, std::size_t kRows>
using HeldWeights = typename Taps::Held[kHeldRegisters<Taps, kElements, kRows>];

// Band input row kRow of a matrix of kRows rows, whose weights w holds.
template <typename Taps, int kElements, std::size_t kRows, std::size_t kRow>
QUIVEL_NEON_TAPS QUIVEL_EDGE_RUN void add_held_row(Sums& sums, const std::uint8_t* at,
                                                   const HeldWeights<Taps, kElements, kRows>& w) {
    constexpr std::size_t kFirst = kRow < kRows ? 0 : kRow - kRows + 1;
    constexpr std::size_t kLast = std::min(kRow, kBandRows - 1);
    constexpr std::size_t kPer = kRowsPerHeld<Taps, kElements>;
    constexpr ElementOffsets kOffset = [] {
        ElementOffsets offsets = 0;
        for (std::size_t i = kFirst; i <= kLast; ++i) {
            offsets |= static_cast<ElementOffsets>((kRow - i) % kPer * kElements) << (8 * i);
        }
        return offsets;
    }();
    typename Taps::Held weights[kBandRows];
    for (std::size_t i = kFirst; i <= kLast; ++i) weights[i] = w[(kRow - i) / kPer];
    Taps::template add_held<kFirst, kLast, kElements, kOffset>(sums, at, weights);
}

template <typename Taps, int kElements, std::size_t kRows, std::size_t... kRow>
QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void add_held_rows(
    Sums& sums, const std::uint8_t* const (&p)[kRows + kBandRows - 1], std::uint64_t x0,
    const HeldWeights<Taps, kElements, kRows>& w, std::index_sequence<kRow...>) {
    (add_held_row<Taps, kElements, kRows, kRow>(sums, p[kRow] + x0, w), ...);
}

// Bands of matrices of at most this many rows store a block's quotients one block late, after
// the next block's loads, and keep the source's order. Stored at once, they made those loads
// wait (the estimate lets no load pass an older store), so that each block waited for the last
// one's division; with 8 rows the dot-product kernel ran faster storing at once, scheduled.
constexpr std::size_t kLateStoreRows = 7;

template <typename Taps, int kElements, std::size_t kRows>
QUIVEL_NEON_TAPS inline __attribute__((always_inline)) void held_band(const BandInputs<Taps>& in,
                                                                      std::uint64_t blocks,
                                                                      const RowDivisor& d,
                                                                      const BandQuotients& out) {
    constexpr std::size_t kPer = kRowsPerHeld<Taps, kElements>;
    constexpr std::size_t kTaps = kElements * Taps::kElementTaps;
    HeldWeights<Taps, kElements, kRows> w;
    for (std::size_t h = 0; h < kHeldRegisters<Taps, kElements, kRows>; ++h) {
        typename Taps::Weight packed[kChunkTaps<Taps>] = {};
        for (std::size_t t = 0; t < kPer * kTaps; ++t) {
            const std::size_t r = h * kPer + t / kTaps;
            if (r < kRows) packed[t] = in.weights[r * in.row_weights + t % kTaps];
        }
        w[h] = Taps::hold(packed);
    }
    // The rows' addresses copied, so that the quotients' stores, which may alias in.planes,
    // leave them in registers.
    const std::uint8_t* p[kRows + kBandRows - 1];
    std::copy_n(in.planes, kRows + kBandRows - 1, p);
    const BandDivision division = band_division(d, out);
    if constexpr (kRows > kLateStoreRows) {
        for (std::uint64_t x0 = 0; x0 < blocks * kBlock; x0 += kBlock) {
            Sums sums;
            zero_sums(sums);
            add_held_rows<Taps, kElements, kRows>(
                sums, p, x0, w, std::make_index_sequence<kRows + kBandRows - 1>());
            store_band_quotients<Taps>(sums, division, x0);
        }
        return;
    }
    // Each block's quotients are stored after the next block's loads, so that those loads need
    // not wait for them (the first store writes zeros that the second overwrites, so there
    // must be a block: the table never hands a kernel an empty job).
    if (blocks == 0) return;
    uint8x16_t rows[kBandRows] = {};
    std::uint8_t* at = band_block(out.channel, 0);
    for (std::uint64_t x0 = 0; x0 < blocks * kBlock; x0 += kBlock) {
        Sums sums;
        zero_sums(sums);
        add_held_rows<Taps, kElements, kRows>(sums, p, x0, w,
                                              std::make_index_sequence<kRows + kBandRows - 1>());
        store_band_rows(at, rows);
        divide_band_sums<Taps>(sums, division, rows);
        at = band_block(out.channel, x0);
    }
    store_band_rows(at, rows);
}

template <typename Taps, int kElements, std::size_t kRows>
QUIVEL_NEON_TAPS __attribute__((noinline)) void divide_held_band(const BandInputs<Taps>& in,
                                                                 std::uint64_t blocks,
                                                                 const RowDivisor& d,
                                                                 const BandQuotients& out) {
    held_band<Taps, kElements, kRows>(in, blocks, d, out);
}

// The same, in the source's order.
template <typename Taps, int kElements, std::size_t kRows>
QUIVEL_NEON_TAPS QUIVEL_IN_SOURCE_ORDER __attribute__((noinline)) void divide_held_band_in_order(
    const BandInputs<Taps>& in, std::uint64_t blocks, const RowDivisor& d,
    const BandQuotients& out) {
    held_band<Taps, kElements, kRows>(in, blocks, d, out);
}

// The held band of each row length and matrix height, by elements - 1 and rows - 1.
template <typename Taps, int kElements, std::size_t kRows>
constexpr DivideBand<Taps> held_band_of() {
    if constexpr (Taps::kHeldInSourceOrder || kRows <= kLateStoreRows) {
        return &divide_held_band_in_order<Taps, kElements, kRows>;
    } else {
        return &divide_held_band<Taps, kElements, kRows>;
    }
}
template <typename Taps, int kElements, std::size_t... kIndex>
constexpr auto held_bands_of_length(std::index_sequence<kIndex...>) {
    return std::array<DivideBand<Taps>, sizeof...(kIndex)>{
        held_band_of<Taps, kElements, kIndex + 1>()...};
}
template <typename Taps, std::size_t... kIndex>
constexpr auto held_bands(std::index_sequence<kIndex...>) {
    return std::array<std::array<DivideBand<Taps>, kHeldRows>, sizeof...(kIndex)>{
        held_bands_of_length<Taps, static_cast<int>(kIndex) + 1>(
            std::make_index_sequence<kHeldRows>())...};
}

// The quotients of a band for one channel: the held or the dense band where the plan and the
// divisor allow it, else the runs.
template <typename Taps>
void divide_band(const BandInputs<Taps>& in, std::uint64_t blocks, std::uint64_t elements,
                 bool dense, const RowDivisor& d, const BandQuotients& out) {
    if (dense && d.multiply_high) {
        if constexpr (Taps::kHeldElements > 0) {
            static constexpr auto kHeld =
                held_bands<Taps>(std::make_index_sequence<Taps::kHeldElements>());
            if (elements <= Taps::kHeldElements && in.matrix_rows <= kHeldRows) {
                return kHeld[elements - 1][in.matrix_rows - 1](in, blocks, d, out);
            }
        }
        if constexpr (Taps::kDenseElements > 0) {
            static constexpr auto kDense =
                dense_bands<Taps>(std::make_index_sequence<Taps::kDenseElements>());
            if (elements <= Taps::kDenseElements) return kDense[elements - 1](in, blocks, d, out);
        }
        if constexpr (Taps::kLongBand) {
            static constexpr auto kLong =
                long_bands<Taps>(std::make_index_sequence<Taps::kChunkElements>());
            return kLong[elements % Taps::kChunkElements](in, blocks, d, out);
        }
    }
    divide_band_runs<Taps>(in, blocks, d, out);
}

// One output row of a band's quotients (see kQuotientBlock; its blue block at first), whole
// blocks, into width interleaved pixels; a part last block goes through scratch, so no write
// passes the row.
// Out of line: inlined into the band loop, the three vectors went through the stack.
__attribute__((noinline)) void join_row(const std::uint8_t* first, std::uint64_t width,
                                        std::uint8_t* row) {
    constexpr std::uint64_t kChannel = kBandRows * kBlock;
    const std::uint8_t* block = first;
    uint8x16x3_t pixels;
    std::uint64_t x = 0;
    for (; x < width; x += kBlock, block += kQuotientBlock) {
        pixels.val[0] = vld1q_u8(block);
        pixels.val[1] = vld1q_u8(block + kChannel);
        pixels.val[2] = vld1q_u8(block + 2 * kChannel);
        if (x + kBlock > width) break;
        vst3q_u8(row + 3 * x, pixels);
    }
    if (x < width) {
        std::uint8_t scratch[3 * kBlock];
        vst3q_u8(scratch, pixels);
        std::memcpy(row + 3 * x, scratch, 3 * (width - x));
    }
}

// Everything one job needs across its bands.
template <typename Taps>
struct NeonJob {
    const ConvolutionJob& job;
    NeonLayout layout;
    PlaneRing ring;
    const typename Taps::Weight* weights;
    const std::uint8_t** planes;  // [band input row]
    std::uint8_t* quotients;      // [block][channel][band row][16]
    const TapRun* runs;           // [channel][layout.runs]
    std::size_t run_count[3];
    bool dense[3];  // the channel's plan is the dense band
    RowDivisor divisor;
    // The first block's output row `row` of a channel (see kQuotientBlock).
    std::uint8_t* quotient_row(std::size_t row, int channel) const {
        return quotients + (channel * kBandRows + row) * kBlock;
    }
};

// The quotient rows of one channel for the band whose input rows lie in slot_of's slots.
template <typename Taps>
void convolve_band_channel(const NeonJob<Taps>& n, const std::uint64_t* slot_of, int channel) {
    const NeonLayout& l = n.layout;
    for (std::uint64_t j = 0; j < l.band_inputs; ++j) {
        n.planes[j] = n.ring.plane(channel, slot_of[j]);
    }
    BandInputs<Taps> in{n.planes,
                        0,
                        n.weights + channel * weight_rows(n.job) * l.row_weights,
                        l.row_weights,
                        n.job.matrix_rows,
                        n.runs + channel * l.runs,
                        n.run_count[channel]};
    if (!l.wide) {
        const BandQuotients out{n.quotient_row(0, channel)};
        return divide_band<Taps>(in, l.blocks, l.elements, n.dense[channel], n.divisor, out);
    }
    for (std::uint64_t x0 = 0; x0 < l.blocks * kBlock; x0 += kBlock) {
        in.x0 = x0;
        std::uint64_t wide[kBandRows][kBlock] = {};
        for (std::uint64_t j = 0; j < l.band_inputs; j += l.flush_rows) {
            Sums sums;
            sum_band_rows<Taps>(sums, in, j, std::min(l.band_inputs, j + l.flush_rows));
            for (std::size_t i = 0; i < kBandRows; ++i) {
                for (std::size_t v = 0; v < kVectors; ++v) {
                    std::uint32_t lanes[4];
                    vst1q_u32(lanes, sums[i][v]);
                    for (std::size_t lane = 0; lane < 4; ++lane) {
                        wide[i][Taps::output(v, lane)] += lanes[lane];
                    }
                }
            }
        }
        for (std::size_t i = 0; i < kBandRows; ++i) {
            divide_one_by_one(wide[i], kBlock, n.divisor.value,
                              band_block(n.quotient_row(i, channel), x0));
        }
    }
}

// A NEON kernel: bands of output rows over the ring of padded rows, for any job whose matrix
// rows a lane holds (see lanes_hold_a_matrix_row) and that has pixels.
template <typename Taps>
bool convolve_neon_rows(const ConvolutionJob& job) {
    const NeonLayout l = neon_layout<Taps>(job);
    const NeonBufferSizes sizes = neon_buffer_sizes<Taps>(job, l);
    auto ring_bytes = try_obtain<std::uint8_t>(sizes.ring);
    auto held = try_obtain<std::uint64_t>(sizes.held);
    auto weights = try_obtain<typename Taps::Weight>(sizes.weights / sizeof(typename Taps::Weight));
    auto planes = try_obtain<const std::uint8_t*>(sizes.band_inputs);
    auto slot_of = try_obtain<std::uint64_t>(sizes.band_inputs);
    auto quotients = try_obtain<std::uint8_t>(sizes.quotients);
    auto runs = try_obtain<TapRun>(sizes.runs);
    if (!ring_bytes || !held || !weights || !planes || !slot_of || !quotients || !runs) {
        return false;
    }

    build_weights(job, l, weights.get());
    NeonJob<Taps> n{job,
                    l,
                    PlaneRing{ring_bytes.get(), l.plane_length, ring_of(job, l.slots, held.get())},
                    weights.get(),
                    planes.get(),
                    quotients.get(),
                    runs.get(),
                    {plan_tap_runs(job, 0, Taps::kElementTaps, runs.get(), kBandRows),
                     plan_tap_runs(job, 1, Taps::kElementTaps, runs.get() + l.runs, kBandRows),
                     plan_tap_runs(job, 2, Taps::kElementTaps, runs.get() + 2 * l.runs, kBandRows)},
                    {},
                    row_divisor(job.divisor)};
    // The wide path sums through the runs in pieces of flush_rows input rows.
    for (int c = 0; c < 3 && !l.wide; ++c) {
        n.dense[c] =
            plan_is_dense(runs.get() + c * l.runs, n.run_count[c], l.band_inputs, l.elements);
    }
    for (std::uint64_t y = 0; y < job.rows; y += kBandRows) {
        fill_ring(job, y, l.band_inputs, n.ring, slot_of.get());
        for (int c = 0; c < 3; ++c) convolve_band_channel(n, slot_of.get(), c);
        const std::uint64_t rows = std::min<std::uint64_t>(kBandRows, job.rows - y);
        for (std::uint64_t i = 0; i < rows; ++i) {
            join_row(n.quotient_row(i, 0), job.width, job.result + (y + i) * job.row_bytes);
            report_row(job, y + i);
        }
    }
    return true;
}

// The kernel entry: a matrix row too wide for a lane is declined.
template <typename Taps>
bool convolve_with_taps(const ConvolutionJob& job) {
    if (!lanes_hold_a_matrix_row(job)) return false;
    return convolve_neon_rows<Taps>(job);
}

template <typename Taps>
std::uint64_t working_bytes_with_taps(const ConvolutionJob& job) {
    if (!lanes_hold_a_matrix_row(job)) return kJobDeclined;
    return neon_buffer_sizes<Taps>(job, neon_layout<Taps>(job)).total();
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
