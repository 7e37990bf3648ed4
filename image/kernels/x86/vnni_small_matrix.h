// The byte dot-product kernel's path for small matrices (blur, sharpen, edge detection: up to
// 8 x 8), where splitting, dividing and joining cost more than the dot products. Each output
// row is done on its own, all three channels of a block at a time: the sums stay in registers
// from the first tap to the quotient bytes, which are joined into pixels from the registers and
// stored straight into the result, so nothing between the split input rows and the result goes
// through memory. The dot products are those of vnni_kernel.h (see there: unsigned weights,
// input bytes XOR 0x80, the correction of 128 x the weight sum, the four phases), with the sums
// starting from the correction; a word of four zero weights is skipped. Sparse matrices of any
// size with few words of weights take the same way through a list of their words.
//
// Sums stay below 2^31 and the float division of vnni_rows.h is exact for them: at most 64
// taps, so a sum is at most 64 x 255 x 255; a sparse matrix's weights add up to at most
// 64 x 255 in each channel.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "image/kernels/tap_plan.h"
#include "image/kernels/x86/small_matrix_choice.h"
#include "image/kernels/x86/vnni_rows.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kSmallBlock = 4 * kLanes;  // outputs of one block: four phases

// The weights as broadcast words: [channel][matrix row][group].
struct SmallMatrixWeights {
    Vec word[3][kSmallMatrixRows][kSmallMatrixGroups];
    bool used[3][kSmallMatrixRows][kSmallMatrixGroups];
    std::int32_t correction[3];
};

struct SmallMatrixLayout {
    std::size_t blocks;        // of kSmallBlock outputs
    std::size_t plane_length;  // whole 64-byte lines
    std::size_t slots;
};

inline SmallMatrixLayout small_matrix_layout(const ConvolutionJob& job) {
    SmallMatrixLayout l;
    l.blocks = (job.width + kSmallBlock - 1) / kSmallBlock;
    // The last load starts at (blocks - 1) x kSmallBlock + 3 + 4 (groups - 1) and spans
    // kVecBytes.
    l.plane_length =
        ring_row_length(l.blocks * kSmallBlock + 4 * tap_units(job.matrix_width, 4) + kVecBytes);
    // A sparse matrix's ring holds only the rows between its first and last weighted ones.
    l.slots = ring_slots(job, small_matrix_takes(job) ? job.matrix_rows : weighted_rows_span(job));
    return l;
}

inline std::uint64_t small_matrix_working_bytes(const ConvolutionJob& job) {
    const SmallMatrixLayout l = small_matrix_layout(job);
    return l.slots * (3 * l.plane_length + sizeof(std::uint64_t));
}

QUIVEL_VEC inline SmallMatrixWeights small_matrix_weights(const ConvolutionJob& job) {
    SmallMatrixWeights w{};
    for (int c = 0; c < 3; ++c) {
        const std::int64_t weight_sum = visit_four_tap_words(
            job, c, kSmallMatrixGroups,
            [&](std::uint64_t my, std::uint64_t g, std::uint32_t word) QUIVEL_VEC {
                w.word[c][my][g] = vec_set1_epi32(static_cast<std::int32_t>(word));
                w.used[c][my][g] = word != 0;
            });
        w.correction[c] = static_cast<std::int32_t>(128 * weight_sum);
    }
    return w;
}

// Four phases of sums as quotient bytes in output order.
QUIVEL_VEC inline __attribute__((always_inline)) Vec small_sums_quotients(const Vec (&sums)[4],
                                                                          const RowDivisor& d) {
    return pack_phases(divide_small_sums(sums[0], d), divide_small_sums(sums[1], d),
                       divide_small_sums(sums[2], d), divide_small_sums(sums[3], d));
}

// The block at x0 of output row `out` from its channels' quotients. The row's last pixels go
// through scratch, so no write passes the row.
QUIVEL_VEC inline __attribute__((always_inline)) void store_small_block(const ConvolutionJob& job,
                                                                        std::uint8_t* out,
                                                                        std::size_t x0,
                                                                        const Vec (&q)[3]) {
    if (x0 + kSmallBlock <= job.width) return join_planes(q, out + 3 * x0);
    alignas(64) std::uint8_t pixels[3 * kSmallBlock];
    join_planes(q, pixels);
    std::memcpy(out + 3 * x0, pixels, 3 * (job.width - x0));
}

// One channel's quotients of the block at x0 as bytes in output order, from the rows under
// it (plane[m] for matrix row m).
template <std::size_t kRows, std::size_t kGroups>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) Vec small_matrix_quotients(
    const SmallMatrixWeights& w, int c, const std::uint8_t* const (&plane)[kSmallMatrixRows],
    std::size_t x0, const RowDivisor& d) {
    Vec sums[4];
    for (auto& s : sums) s = vec_set1_epi32(w.correction[c]);
    for (std::size_t m = 0; m < kRows; ++m) {
        for (std::size_t g = 0; g < kGroups; ++g) {
            if (!w.used[c][m][g]) continue;
            const std::uint8_t* at = plane[m] + x0 + 4 * g;
            for (std::size_t p = 0; p < 4; ++p)
                sums[p] = vec_dpbusd(sums[p], w.word[c][m][g], vec_loadu(at + p));
        }
    }
    return small_sums_quotients(sums, d);
}

// Output row y, whose input rows the ring holds.
template <std::size_t kRows, std::size_t kGroups>
QUIVEL_VEC_DOT void small_matrix_row(const ConvolutionJob& job, const PlaneRing& ring,
                                     const SmallMatrixLayout& l, const SmallMatrixWeights& w,
                                     const RowDivisor& d, std::uint64_t y) {
    const std::uint8_t* plane[3][kSmallMatrixRows] = {};
    for (int c = 0; c < 3; ++c) {
        for (std::size_t m = 0; m < kRows; ++m) plane[c][m] = ring.plane(c, ring.slot_under(y, m));
    }
    std::uint8_t* out = job.result + y * job.row_bytes;
    for (std::size_t x0 = 0; x0 < l.blocks * kSmallBlock; x0 += kSmallBlock) {
        const Vec q[3] = {small_matrix_quotients<kRows, kGroups>(w, 0, plane[0], x0, d),
                          small_matrix_quotients<kRows, kGroups>(w, 1, plane[1], x0, d),
                          small_matrix_quotients<kRows, kGroups>(w, 2, plane[2], x0, d)};
        store_small_block(job, out, x0, q);
    }
}

using SmallMatrixRowFunction = void (*)(const ConvolutionJob&, const PlaneRing&,
                                        const SmallMatrixLayout&, const SmallMatrixWeights&,
                                        const RowDivisor&, std::uint64_t);

template <std::size_t kGroups, std::size_t kRows = 1>
SmallMatrixRowFunction small_matrix_row_function(std::size_t rows) {
    if constexpr (kRows < kSmallMatrixRows) {
        if (rows > kRows) return small_matrix_row_function<kGroups, kRows + 1>(rows);
    }
    return small_matrix_row<kRows, kGroups>;
}

// A sparse matrix's words of weights, [channel][k] for the channel's k-th word with a weight.
struct SparseWord {
    Vec weights;
    std::uint32_t row;     // matrix row
    std::uint32_t offset;  // 4 x its group: the first tap's byte in a padded row
};
struct SparseMatrixWeights {
    SparseWord word[3][kSparseMatrixWords];
    std::size_t count[3];
    std::int32_t correction[3];
    // The matrix rows that hold a word, each once: the ring splits only their input rows, each
    // just before its first use, while it is still in the first-level cache, and holds only
    // the rows between the first and the last of them.
    std::uint32_t rows[3 * kSparseMatrixWords];
    std::size_t row_count;
};

QUIVEL_VEC inline SparseMatrixWeights sparse_matrix_weights(const ConvolutionJob& job) {
    SparseMatrixWeights w{};
    const std::uint64_t groups = tap_units(job.matrix_width, 4);
    for (int c = 0; c < 3; ++c) {
        const std::int64_t weight_sum = visit_four_tap_words(
            job, c, groups, [&](std::uint64_t my, std::uint64_t g, std::uint32_t word) QUIVEL_VEC {
                if (word == 0) return;  // sparse_matrix_takes saw at most kSparseMatrixWords
                const auto row_index = static_cast<std::uint32_t>(my);
                w.word[c][w.count[c]++] =
                    SparseWord{vec_set1_epi32(static_cast<std::int32_t>(word)), row_index,
                               static_cast<std::uint32_t>(4 * g)};
                if (std::find(w.rows, w.rows + w.row_count, row_index) == w.rows + w.row_count)
                    w.rows[w.row_count++] = row_index;
            });
        w.correction[c] = static_cast<std::int32_t>(128 * weight_sum);
    }
    return w;
}

// Output row y of a sparse matrix, whose input rows the ring holds.
QUIVEL_VEC_DOT void sparse_matrix_row(const ConvolutionJob& job, const PlaneRing& ring,
                                      const SmallMatrixLayout& l, const SparseMatrixWeights& w,
                                      const RowDivisor& d, std::uint64_t y) {
    const std::uint8_t* at[3][kSparseMatrixWords];
    for (int c = 0; c < 3; ++c) {
        for (std::size_t k = 0; k < w.count[c]; ++k) {
            const SparseWord& word = w.word[c][k];
            at[c][k] = ring.plane(c, ring.slot_under(y, word.row)) + word.offset;
        }
    }
    std::uint8_t* out = job.result + y * job.row_bytes;
    for (std::size_t x0 = 0; x0 < l.blocks * kSmallBlock; x0 += kSmallBlock) {
        Vec q[3];
        for (int c = 0; c < 3; ++c) {
            Vec sums[4];
            for (auto& s : sums) s = vec_set1_epi32(w.correction[c]);
            for (std::size_t k = 0; k < w.count[c]; ++k) {
                for (std::size_t p = 0; p < 4; ++p)
                    sums[p] =
                        vec_dpbusd(sums[p], w.word[c][k].weights, vec_loadu(at[c][k] + x0 + p));
            }
            q[c] = small_sums_quotients(sums, d);
        }
        store_small_block(job, out, x0, q);
    }
}

// Fills the ring under each output row and runs row_of(y) for it.
template <typename Row>
QUIVEL_VEC_DOT bool convolve_small_rows(const ConvolutionJob& job, const Row& row_of) {
    static_assert(kSmallBlock == kGroupPixels);  // a block's quotients join as one group
    const SmallMatrixLayout l = small_matrix_layout(job);
    auto ring_bytes = try_obtain_aligned<std::uint8_t>(3 * l.slots * l.plane_length);
    auto ring_held = try_obtain<std::uint64_t>(l.slots);
    if (!ring_bytes || !ring_held) return false;

    const PlaneRing ring =
        plane_ring(job, ring_bytes.get(), l.slots, l.plane_length, ring_held.get(), true);
    for (std::uint64_t y = 0; y < job.rows; ++y) {
        row_of.fill(ring, y);
        row_of(ring, l, y);
        report_row(job, y);
    }
    return true;
}

// The row function and what it reads, for convolve_small_rows.
template <typename Weights>
struct SmallRows {
    using Function = void (*)(const ConvolutionJob&, const PlaneRing&, const SmallMatrixLayout&,
                              const Weights&, const RowDivisor&, std::uint64_t);
    const ConvolutionJob& job;
    Function function;
    Weights weights;
    RowDivisor divisor;
    void operator()(const PlaneRing& ring, const SmallMatrixLayout& l, std::uint64_t y) const {
        function(job, ring, l, weights, divisor, y);
    }
    // Makes the ring hold what row y reads.
    QUIVEL_VEC void fill(const PlaneRing& ring, std::uint64_t y) const {
        if constexpr (std::is_same_v<Weights, SparseMatrixWeights>) {
            const PaddedSpan span = padded_span(job, ring.length);
            for (std::size_t k = 0; k < weights.row_count; ++k)
                fill_ring_row(job, y, weights.rows[k], ring, span);
        } else {
            fill_ring(job, y, job.matrix_rows, ring);
        }
    }
};

QUIVEL_VEC_DOT bool convolve_sparse_matrix(const ConvolutionJob& job) {
    // Every sum is at most 64 x 255 x 255 (sparse_matrix_takes), as for 64 taps.
    const SmallRows<SparseMatrixWeights> rows{job, sparse_matrix_row, sparse_matrix_weights(job),
                                              row_divisor(job.divisor, 64)};
    return convolve_small_rows(job, rows);
}

QUIVEL_VEC_DOT bool convolve_small_matrix(const ConvolutionJob& job) {
    const SmallRows<SmallMatrixWeights> rows{
        job,
        job.matrix_width <= 4 ? small_matrix_row_function<1>(job.matrix_rows)
                              : small_matrix_row_function<2>(job.matrix_rows),
        small_matrix_weights(job), row_divisor(job.divisor, job.matrix_width * job.matrix_rows)};
    return convolve_small_rows(job, rows);
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
