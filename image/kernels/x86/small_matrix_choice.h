// Which jobs the byte dot-product kernels' path for small and sparse matrices
// (vnni_small_matrix.h) takes, and which of them the AMX kernels leave to it. Plain code: the AMX
// kernels ask without the path.
#pragma once

#include <algorithm>
#include <cstddef>

#include "image/kernels/convolution_kernels.h"
#include "image/kernels/exact_division.h"
#include "image/kernels/tap_plan.h"
#include "image/kernels/x86/x86_kernels.h"

inline constexpr std::size_t kSmallMatrixRows = 8;
inline constexpr std::size_t kSmallMatrixGroups = 2;  // of 4 taps: at most 8 wide

// Words of four taps, one row of the matrix each (or two, past 4 wide).
inline std::size_t small_matrix_words(const ConvolutionJob& job) {
    return job.matrix_rows * ((job.matrix_width + 3) / 4);
}

// Up to 8 x 8 and 64 taps, whose sums the float division serves, and a divisor the vector
// division serves; and up to 14 words (7 x 7), since from 16 (8 x 8) on the bands of the
// general path, which load each input vector once for several output rows, are faster (timed
// side by side at 1920 x 1080: 0.9 of their time at 7 x 7, 1.1 at 8 x 8).
inline bool small_matrix_takes(const ConvolutionJob& job) {
    return job.matrix_rows <= kSmallMatrixRows && job.matrix_width <= 4 * kSmallMatrixGroups &&
           job.matrix_width * job.matrix_rows <= kMaxSumForFloatDivision / (255 * 255) &&
           small_matrix_words(job) <= 14 && job.divisor <= kMaxVectorDivisor;
}

// Where the tiles of the AMX kernels lose to this path, which they then leave to it: matrices
// of at most 8 words of four taps (3 x 3, 4 x 4, 3 x 8, 8 x 3, 1 x 7). Timed side by side at
// 1920 x 1080, this path took 0.5 to 0.8 of the tiles' time there, 1.0 at 5 x 5 (10 words) and
// 1.5 at 8 x 8 (16).
inline bool small_matrix_beats_tiles(const ConvolutionJob& job) {
    return small_matrix_takes(job) && small_matrix_words(job) <= 8;
}

// Sparse matrices (a line, a point, a shift) of any size whose weights lie in at most
// kSparseMatrixWords words of four taps in each channel go the same way, their words listed:
// where a channel's weights add up to at most kMaxSumForFloatDivision / 255, so that its sums
// stay within the float division's range.
inline constexpr std::size_t kSparseMatrixWords = 8;

inline bool sparse_matrix_takes(const ConvolutionJob& job) {
    if (small_matrix_takes(job) || job.matrix_width * job.matrix_rows < 2 ||
        job.divisor > kMaxVectorDivisor) {
        return false;
    }
    const std::uint64_t groups = tap_units(job.matrix_width, 4);
    for (int c = 0; c < 3; ++c) {
        std::size_t words = 0;
        const std::int64_t weight_sum = visit_four_tap_words(
            job, c, groups,
            [&](std::uint64_t, std::uint64_t, std::uint32_t word) { words += word != 0; });
        if (words > kSparseMatrixWords || 255 * weight_sum > kMaxSumForFloatDivision) return false;
    }
    return true;
}

// The matrix rows from the first to the last that holds a weight: all a sparse matrix's ring
// must hold under one output row.
inline std::uint64_t weighted_rows_span(const ConvolutionJob& job) {
    std::uint64_t first = job.matrix_rows, last = 0;
    for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
        const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes;
        if (std::all_of(row, row + 3 * job.matrix_width, [](std::uint8_t w) { return w == 0; }))
            continue;
        first = std::min(first, my);
        last = my;
    }
    return first <= last ? last - first + 1 : 1;
}
