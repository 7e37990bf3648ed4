// The AMX kernel's formulation for large matrices: the weights are the A tile and the input
// the B tile, so that every one of a tile's 64 taps is used. Built twice, as amx_kernel.cpp.
//
// How it works, for one channel: a tile of sums holds 16 output rows (a band) by 16 output
// columns (a group). For input row t of the band's rows and a block of 64 taps,
//   A[m][k] = weight of matrix row t - m, tap 64 kb + k (zero outside the matrix),
//   B[k][n] = padded input row t at x0 + 64 kb + n + k,
// so C[m][n] += A x B adds every product that input row t gives output (y0 + m, x0 + n).
// - A: each channel's matrix rows are stored reversed, with 15 zero rows before and after;
//   16 consecutive stored rows are then matrix rows t, t - 1, ..., t - 15, and one aligned load
//   (stride: the row's bytes) picks them.
// - B: the instruction wants four consecutive k of one n in each 32-bit group. Each padded row
//   is expanded 4x once, as it enters the ring: expanded bytes 16 j + 4 n' + i hold padded byte
//   4 j + n' + i (n', i < 4), one byte permute per 64 bytes. Tile row r of B is then the 64
//   expanded bytes at 4 (x0 + 64 kb) + 16 r: one load with stride 16.
// Two bands by two groups of sums share each A tile (a band) and each B tile (a group), so an
// input row and tap block cost 2 A loads, 2 B loads and 4 multiply-adds. Tiles of weights that
// are all zero are skipped.
//
// Sums are unsigned 32 bits, exact up to kMaxMatrixPixelsForUnsignedSums matrix pixels, and
// their division caps them as unsigned values, so no sum ever moves to 64 bits.
//
// Memory: a ring of up to matrix rows + 31 expanded rows per channel (never more rows than the
// image has), the stored weights, and the sums and quotients of 32 output rows. Reads and writes
// stay inside these buffers, which are sized in whole tile rows; the tile model checks it.
#include "image/kernels/x86/x86_kernels.h"

#if defined(QUIVEL_HAVE_X86_KERNELS)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/kernel_support.h"
#include "image/kernels/x86/amx_tiles.h"
#include "image/kernels/x86/vnni_rows.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

// 66,051 x 255 x 255 = 4,294,966,275 < 2^32. The division caps sums at 255 x divisor, which
// must stay below 2^32 as well.
constexpr std::uint64_t kMaxMatrixPixelsForUnsignedSums = 66051;
constexpr std::int64_t kMaxUnsignedSumDivisor = 0xFFFFFFFF / 255;

constexpr std::size_t kBandRows = 16;      // output rows of a tile of sums
constexpr std::size_t kGroupColumns = 16;  // output columns of a tile of sums
constexpr std::size_t kPairRows = 2 * kBandRows;
constexpr std::size_t kPairColumns = 2 * kGroupColumns;
constexpr std::size_t kBlockTaps = 64;  // taps of one A tile row
constexpr std::size_t kGuardRows = kBandRows - 1;
constexpr std::size_t kExpansion = 4;  // expanded bytes per padded byte
constexpr std::size_t kExpandedStride = 16;

// Tile numbers: sums for band (first digit) and group (second), A per band, B per group.
constexpr int kSums00 = 0, kSums01 = 1, kSums10 = 2, kSums11 = 3;
constexpr int kWeights0 = 4, kWeights1 = 5, kInput0 = 6, kInput1 = 7;

struct WeightTileLayout {
    std::size_t blocks = 0;            // of 64 taps per matrix row
    std::size_t weight_row_bytes = 0;  // blocks x 64
    std::size_t weight_rows = 0;       // matrix rows + 2 x 15 guard rows
    std::size_t positions = 0;         // matrix rows + 15: the input rows that reach a band
    std::size_t sums_width = 0;        // width in whole 64-value groups
    std::size_t padded_length = 0;     // bytes of a padded single-channel row
    std::size_t expanded_length = 0;   // bytes of an expanded row
    std::size_t inputs = 0;            // matrix rows + 31: the input rows under 32 output rows
    std::size_t ring_rows = 0;         // as many, or the image's rows if fewer
};

WeightTileLayout weight_tile_layout(const ConvolutionJob& job) {
    WeightTileLayout l;
    l.blocks = (job.matrix_width + kBlockTaps - 1) / kBlockTaps;
    l.weight_row_bytes = l.blocks * kBlockTaps;
    l.weight_rows = job.matrix_rows + 2 * kGuardRows;
    l.positions = job.matrix_rows + kGuardRows;
    l.sums_width = (job.width + kGroupPixels - 1) / kGroupPixels * kGroupPixels;
    // The last B tile of a row ends below 4 (sums_width + 64 blocks); expanding that much reads
    // padded bytes up to sums_width + 64 blocks + 2, and the padded row holds half_x + width.
    l.expanded_length = kExpansion * (l.sums_width + kBlockTaps * l.blocks);
    l.padded_length = l.sums_width + kBlockTaps * l.blocks + kGroupPixels;
    l.inputs = job.matrix_rows + kPairRows - 1;
    l.ring_rows = std::min<std::uint64_t>(l.inputs, job.rows);
    return l;
}

std::uint64_t whole_lines(std::uint64_t bytes) { return (bytes + 63) / 64 * 64; }

// What convolve_weight_tile_rows obtains, block by block as it obtains them.
std::uint64_t weight_tile_bytes(const ConvolutionJob& job) {
    const WeightTileLayout l = weight_tile_layout(job);
    return whole_lines(3 * l.weight_rows * l.weight_row_bytes) + 3 * l.positions * l.blocks +
           whole_lines(3 * l.padded_length) + whole_lines(3 * l.ring_rows * l.expanded_length) +
           8 * l.ring_rows + whole_lines(4 * kPairRows * l.sums_width) +
           whole_lines(3 * kPairRows * l.sums_width);
}

// Each channel's matrix rows reversed between guard rows of zeros: stored row 15 + (matrix
// rows - 1 - my) holds matrix row my. used[(c x positions + i) x blocks + kb] says whether the
// A tile of stored rows i .. i + 15, block kb, has a nonzero weight.
void store_weight_rows(const ConvolutionJob& job, const WeightTileLayout& l, std::uint8_t* weights,
                       bool* used) {
    for (int c = 0; c < 3; ++c) {
        std::uint8_t* channel = weights + c * l.weight_rows * l.weight_row_bytes;
        for (std::size_t my = 0; my < job.matrix_rows; ++my) {
            const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
            std::uint8_t* stored =
                channel + (kGuardRows + job.matrix_rows - 1 - my) * l.weight_row_bytes;
            for (std::size_t mx = 0; mx < job.matrix_width; ++mx) stored[mx] = row[3 * mx];
        }
        for (std::size_t i = 0; i < l.positions; ++i) {
            for (std::size_t kb = 0; kb < l.blocks; ++kb) {
                bool any = false;
                for (std::size_t m = 0; m < kBandRows && !any; ++m) {
                    const std::uint8_t* block =
                        channel + (i + m) * l.weight_row_bytes + kb * kBlockTaps;
                    any = std::any_of(block, block + kBlockTaps,
                                      [](std::uint8_t w) { return w != 0; });
                }
                used[(c * l.positions + i) * l.blocks + kb] = any;
            }
        }
    }
}

// Expanded rows of the input rows under 32 output rows, kept across band pairs: row slot s of
// channel c starts at bytes + (c x slots + s) x length. Each input row is held once, in slot
// (row mod slots), as in the other rings.
struct ExpandedRing {
    std::uint8_t* bytes;
    std::size_t length;
    RingSlots rows;  // see plane_ring.h
    std::uint8_t* row(int channel, std::size_t slot) const {
        return bytes + (channel * rows.slots + slot) * length;
    }
};

// Expanded byte 16 j + 4 n + i holds padded byte 4 j + n + i: for 64 expanded bytes, the 19
// padded bytes from 16 q on.
QUIVEL_AMX_VBMI inline void expand_row(const std::uint8_t* padded, std::size_t length,
                                       std::uint8_t* expanded) {
    alignas(64) static constexpr std::uint8_t kExpand[64] = {
        0,  1,  2,  3,  1,  2,  3,  4,  2,  3,  4,  5,  3,  4,  5,  6,  4,  5,  6,  7,  5,  6,
        7,  8,  6,  7,  8,  9,  7,  8,  9,  10, 8,  9,  10, 11, 9,  10, 11, 12, 10, 11, 12, 13,
        11, 12, 13, 14, 12, 13, 14, 15, 13, 14, 15, 16, 14, 15, 16, 17, 15, 16, 17, 18};
    const __m512i order = _mm512_load_si512(kExpand);
    for (std::size_t at = 0; at < length; at += 64) {
        const __m512i bytes = _mm512_loadu_si512(padded + at / kExpansion);
        _mm512_store_si512(expanded + at, _mm512_permutexvar_epi8(order, bytes));
    }
}

// Makes the ring hold the input rows under output rows y .. y + count - 1, splitting and
// expanding only those it does not hold yet. padded holds three padded rows.
QUIVEL_AMX_VBMI void fill_expanded_ring(const ConvolutionJob& job, const WeightTileLayout& l,
                                        std::uint64_t y, std::size_t count,
                                        const ExpandedRing& ring, std::uint8_t* padded) {
    for (std::size_t t = 0; t < count + job.matrix_rows - 1; ++t) {
        const std::uint64_t row = ring.rows.source_row(y, t);
        if (!ring.rows.take(row)) continue;
        const std::size_t slot = ring.rows.slot_of(row);
        std::uint8_t* const planes[3] = {padded, padded + l.padded_length,
                                         padded + 2 * l.padded_length};
        const PaddedSpan span = padded_span(job, l.padded_length);
        split_row(job.input + row * job.row_bytes + 3 * span.first, span.count, span.offset,
                  l.padded_length, false, planes);
        for (int c = 0; c < 3; ++c) {
            expand_row(planes[c], l.expanded_length, ring.row(c, slot));
        }
    }
}

// What one channel's pass over up to 32 output rows works on.
struct ChannelPass {
    int channel;
    std::uint64_t y;
    std::size_t count;            // output rows, 1 .. 32
    const std::uint8_t* weights;  // this channel's stored rows
    const bool* used;             // this channel's flags
    std::uint32_t* sums;          // 32 rows of sums_width
};

// The sums of one channel for output rows y .. y + count - 1, 32 columns at a time. Band b
// meets input row t through stored rows from positions - 1 - (t - 16 b) on.
QUIVEL_AMX_VBMI void sum_channel(const ConvolutionJob& job, const WeightTileLayout& l,
                                 const ExpandedRing& ring, const ChannelPass& pass) {
    const bool two_bands = pass.count > kBandRows;
    const std::size_t inputs = pass.count + job.matrix_rows - 1;
    const TileBounds weight_bounds{pass.weights, pass.weights + l.weight_rows * l.weight_row_bytes};
    const TileBounds sum_bounds{pass.sums, pass.sums + kPairRows * l.sums_width};
    const std::size_t sum_stride = 4 * l.sums_width;
    for (std::size_t x0 = 0; x0 < job.width; x0 += kPairColumns) {
        const bool two_groups = x0 + kGroupColumns < job.width;
        tile_zero<kSums00>();
        tile_zero<kSums01>();
        tile_zero<kSums10>();
        tile_zero<kSums11>();
        for (std::size_t t = 0; t < inputs; ++t) {
            const std::uint8_t* row =
                ring.row(pass.channel, ring.rows.slot_of(ring.rows.source_row(pass.y, t)));
            const TileBounds row_bounds{row, row + l.expanded_length};
            const bool band0 = t < l.positions;
            const bool band1 = two_bands && t >= kBandRows && t - kBandRows < l.positions;
            const std::size_t first0 = band0 ? l.positions - 1 - t : 0;
            const std::size_t first1 = band1 ? l.positions - 1 - (t - kBandRows) : 0;
            for (std::size_t kb = 0; kb < l.blocks; ++kb) {
                const bool use0 = band0 && pass.used[first0 * l.blocks + kb];
                const bool use1 = band1 && pass.used[first1 * l.blocks + kb];
                if (!use0 && !use1) continue;
                const std::uint8_t* input = row + kExpansion * (x0 + kb * kBlockTaps);
                tile_load<kInput0>(input, kExpandedStride, row_bounds);
                if (two_groups) {
                    tile_load<kInput1>(input + kExpansion * kGroupColumns, kExpandedStride,
                                       row_bounds);
                }
                if (use0) {
                    tile_load<kWeights0>(
                        pass.weights + first0 * l.weight_row_bytes + kb * kBlockTaps,
                        l.weight_row_bytes, weight_bounds);
                    tile_multiply_add<kSums00, kWeights0, kInput0>();
                    if (two_groups) tile_multiply_add<kSums01, kWeights0, kInput1>();
                }
                if (use1) {
                    tile_load<kWeights1>(
                        pass.weights + first1 * l.weight_row_bytes + kb * kBlockTaps,
                        l.weight_row_bytes, weight_bounds);
                    tile_multiply_add<kSums10, kWeights1, kInput0>();
                    if (two_groups) tile_multiply_add<kSums11, kWeights1, kInput1>();
                }
            }
        }
        std::uint32_t* band0_sums = pass.sums + x0;
        std::uint32_t* band1_sums = band0_sums + kBandRows * l.sums_width;
        tile_store<kSums00>(band0_sums, sum_stride, sum_bounds);
        if (two_groups) tile_store<kSums01>(band0_sums + kGroupColumns, sum_stride, sum_bounds);
        if (two_bands) {
            tile_store<kSums10>(band1_sums, sum_stride, sum_bounds);
            if (two_groups) tile_store<kSums11>(band1_sums + kGroupColumns, sum_stride, sum_bounds);
        }
    }
}

// The divisor of unsigned sums, d <= kMaxUnsignedSumDivisor. Why divide_sums stays exact for
// them: the cap 255 d is below 2^32, so the capped sum's quotient q is at most 255 and the
// float estimate is q or q + 1 as before; the remainder n - estimate x d may wrap in its 32-bit
// lane, but its true value lies in (-d, d) with d < 2^31, so its sign bit is still right.
QUIVEL_AVX512 RowDivisor unsigned_sum_divisor(std::int64_t divisor, std::uint64_t matrix_pixels) {
    const auto d = static_cast<std::uint32_t>(divisor);
    return RowDivisor{divisor, matrix_pixels <= kMaxSumForFloatDivision / (255 * 255),
                      _mm512_set1_epi32(static_cast<std::int32_t>(d)),
                      _mm512_set1_epi32(static_cast<std::int32_t>(255 * d)),
                      _mm512_set1_ps(1.0f / static_cast<float>(divisor))};
}

// count (a multiple of 64) unsigned sums into saturated quotient bytes.
QUIVEL_AVX512 void divide_unsigned_row(const std::uint32_t* sums, std::size_t count,
                                       const RowDivisor& d, std::uint8_t* quotients) {
    for (std::size_t i = 0; i < count; i += kGroupPixels) {
        __m512i q[4];
        for (int v = 0; v < 4; ++v)
            q[v] = divide_any_sums(_mm512_loadu_si512(sums + i + 16 * v), d);
        _mm512_storeu_si512(quotients + i, pack_quotients(q[0], q[1], q[2], q[3]));
    }
}

// count unsigned sums, any count, as the kernel divides them; for tests.
QUIVEL_AVX512 void divide_unsigned_sums(const std::uint32_t* sums, std::size_t count,
                                        std::int64_t divisor, std::uint8_t* quotients) {
    divide_in_groups(sums, count, unsigned_sum_divisor(divisor, kMaxMatrixPixelsForUnsignedSums),
                     quotients, divide_unsigned_row);
}

QUIVEL_AMX_VBMI bool convolve_weight_tile_rows(const ConvolutionJob& job) {
    const WeightTileLayout l = weight_tile_layout(job);
    auto weights = try_obtain_aligned<std::uint8_t>(3 * l.weight_rows * l.weight_row_bytes);
    auto used = try_obtain<bool>(3 * l.positions * l.blocks);
    auto padded = try_obtain_aligned<std::uint8_t>(3 * l.padded_length);
    auto ring_bytes = try_obtain_aligned<std::uint8_t>(3 * l.ring_rows * l.expanded_length);
    auto ring_held = try_obtain<std::uint64_t>(l.ring_rows);
    auto sums = try_obtain_aligned<std::uint32_t>(kPairRows * l.sums_width);
    auto quotients = try_obtain_aligned<std::uint8_t>(3 * kPairRows * l.sums_width);
    if (!weights || !used || !padded || !ring_bytes || !ring_held || !sums || !quotients)
        return false;

    store_weight_rows(job, l, weights.get(), used.get());
    const ExpandedRing ring{ring_bytes.get(), l.expanded_length,
                            ring_of(job, l.ring_rows, ring_held.get())};
    const RowDivisor divisor =
        unsigned_sum_divisor(job.divisor, job.matrix_width * job.matrix_rows);
    const QuotientRows quotient_rows{quotients.get(), l.sums_width};

    tile_configure(full_tiles());
    for (std::uint64_t y = 0; y < job.rows; y += kPairRows) {
        const std::size_t count = std::min<std::uint64_t>(kPairRows, job.rows - y);
        fill_expanded_ring(job, l, y, count, ring, padded.get());
        for (int c = 0; c < 3; ++c) {
            const ChannelPass pass{c,
                                   y,
                                   count,
                                   weights.get() + c * l.weight_rows * l.weight_row_bytes,
                                   used.get() + c * l.positions * l.blocks,
                                   sums.get()};
            sum_channel(job, l, ring, pass);
            for (std::size_t r = 0; r < count; ++r) {
                divide_unsigned_row(sums.get() + r * l.sums_width, l.sums_width, divisor,
                                    quotient_rows.row(r, c));
            }
        }
        finish_rows(job, quotient_rows, y, count);
    }
    tile_release();
    return true;
}

}  // namespace

bool amx_weight_tiles_hold(const ConvolutionJob& job) {
#if !defined(QUIVEL_EMULATED_ISA)
    if (!this_cpu_x86_features().avx512_vbmi) return false;
#endif
    return job.matrix_width * job.matrix_rows <= kMaxMatrixPixelsForUnsignedSums &&
           job.divisor <= kMaxUnsignedSumDivisor;
}

std::uint64_t amx_weight_tiles_working_bytes(const ConvolutionJob& job) {
    if (!amx_weight_tiles_hold(job)) return kJobDeclined;
    return weight_tile_bytes(job);
}

void divide_unsigned_sums_avx512(const std::uint32_t* sums, std::size_t count, std::int64_t divisor,
                                 std::uint8_t* quotients) {
    divide_unsigned_sums(sums, count, divisor, quotients);
}

bool convolve_amx_weight_tiles(const ConvolutionJob& job) {
    if (!amx_weight_tiles_hold(job)) return false;
    return convolve_weight_tile_rows(job);
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
