// What every kernel needs around its arithmetic: working memory that may fail to be obtained,
// edge clamping, and the row reports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "image/kernels/convolution_kernels.h"

// Working memory: zero-filled arrays that may fail to be obtained, never throwing. Large ones
// are mapped from the system directly and unmapped when released, so that the pages go back at
// once: column strips obtain and release their working memory strip by strip, and a heap that
// kept the freed pages would hold several strips' worth at its peak.
inline constexpr std::size_t kMappedWorkingBytes = std::size_t{256} << 10;

void* obtain_working_bytes(std::size_t bytes);
void release_working_bytes(void* block, std::size_t bytes);

// The working bytes kernels have asked for (before rounding to whole lines) and not yet given
// back, and the most at once since peak was last set: what a kernel's working_bytes must
// declare, which the tests hold it to.
struct WorkingBytesTally {
    std::uint64_t in_use = 0;
    std::uint64_t peak = 0;
};
WorkingBytesTally& working_bytes_tally();

// Gives back a block of try_obtain.
struct WorkingRelease {
    std::size_t bytes = 0;
    std::size_t asked = 0;
    void operator()(void* block) const {
        working_bytes_tally().in_use -= asked;
        release_working_bytes(block, bytes);
    }
};

template <typename T>
using WorkingArray = std::unique_ptr<T[], WorkingRelease>;

// A zero-filled array of count values starting on a 64-byte boundary (a cache line, and what
// tile and 512-bit loads run fastest from), with its size rounded up to whole lines. T is a
// plain type whose zero bytes are its zero value.
template <typename T>
WorkingArray<T> try_obtain(std::uint64_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count > SIZE_MAX / sizeof(T) / 2) return WorkingArray<T>(nullptr, WorkingRelease{});
    const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(T) + 63) / 64 * 64;
    T* block = static_cast<T*>(obtain_working_bytes(bytes));
    if (block == nullptr) return WorkingArray<T>(nullptr, WorkingRelease{});
    const std::size_t asked = count * sizeof(T);
    WorkingBytesTally& tally = working_bytes_tally();
    tally.in_use += asked;
    tally.peak = std::max(tally.peak, tally.in_use);
    return WorkingArray<T>(block, WorkingRelease{bytes, asked});
}

template <typename T>
WorkingArray<T> try_obtain_aligned(std::uint64_t count) {
    return try_obtain<T>(count);
}

// index clamped to 0 .. count - 1: the repeated edge.
inline std::uint64_t clamp_index(std::int64_t index, std::uint64_t count) {
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(count) - 1));
}

// A source column of a job, relative to its first column, clamped to the edges of the whole
// image, which may reach past a strip's own columns.
inline std::int64_t clamp_column(const ConvolutionJob& job, std::int64_t column) {
    return std::clamp<std::int64_t>(column, -static_cast<std::int64_t>(job.columns_left),
                                    static_cast<std::int64_t>(job.width + job.columns_right) - 1);
}

// What a padded row of `length` positions copies from an input row of the job. Position k
// holds source column k - matrix_width / 2, clamped: the row copies `count` columns from
// column `first` to positions `offset` onward, the positions before repeat column `first` and
// the positions after repeat its last copied column. Where the copy stops short of the
// image's edge, the positions after it lie past what any result reads.
struct PaddedSpan {
    std::int64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
};

inline PaddedSpan padded_span(const ConvolutionJob& job, std::uint64_t length) {
    const auto half_x = static_cast<std::int64_t>(job.matrix_width / 2);
    const std::int64_t first = std::max(-half_x, -static_cast<std::int64_t>(job.columns_left));
    const std::int64_t end = std::min(static_cast<std::int64_t>(length) - half_x,
                                      static_cast<std::int64_t>(job.width + job.columns_right));
    return PaddedSpan{first, static_cast<std::uint64_t>(end - first),
                      static_cast<std::uint64_t>(first + half_x)};
}

inline std::uint8_t clamp_to_byte(std::int64_t value) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

// Reports row y as finished: rows_left counts it, so the reports run H, H - 1, ..., 1.
inline void report_row(const ConvolutionJob& job, std::uint64_t y) {
    if (job.row_done != nullptr) job.row_done(job.rows - y, job.context);
}
