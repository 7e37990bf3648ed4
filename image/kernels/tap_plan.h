// Which taps of a matrix a kernel must multiply, for one channel: the runs of consecutive
// units (a kernel's group of taps: 4 for byte dot products, 2 for 16-bit pair products, 1 for
// scalar code) of a matrix row that hold a non-zero weight. A unit of zero weights adds nothing
// to any sum, so skipping it changes no result; a row without a run is skipped whole. This is
// still the direct sum over the matrix pixels, only without its zero terms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"

// Units first .. first + count - 1 of matrix row `row` (taps unit x first onward).
struct TapRun {
    std::uint32_t row = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

inline std::uint64_t tap_units(std::uint64_t matrix_width, std::uint64_t unit) {
    return (matrix_width + unit - 1) / unit;
}

// The most runs one channel of a matrix can need: every other unit of every row.
inline std::uint64_t tap_run_capacity(const ConvolutionJob& job, std::uint64_t unit) {
    return job.matrix_rows * ((tap_units(job.matrix_width, unit) + 1) / 2);
}

// Writes the runs of channel c (0 blue, 1 green, 2 red) into runs, which holds
// tap_run_capacity entries, in row order; returns how many there are.
inline std::size_t plan_tap_runs(const ConvolutionJob& job, int channel, std::uint64_t unit,
                                 TapRun* runs) {
    std::size_t count = 0;
    const std::uint64_t units = tap_units(job.matrix_width, unit);
    for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
        const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + channel;
        bool in_run = false;
        for (std::uint64_t u = 0; u < units; ++u) {
            bool non_zero = false;
            const std::uint64_t end = u * unit + unit < job.matrix_width ? u * unit + unit
                                                                          : job.matrix_width;
            for (std::uint64_t mx = u * unit; mx < end && !non_zero; ++mx) non_zero = row[3 * mx] != 0;
            if (non_zero && in_run) {
                ++runs[count - 1].count;
            } else if (non_zero) {
                runs[count++] = TapRun{static_cast<std::uint32_t>(my), static_cast<std::uint32_t>(u), 1};
            }
            in_run = non_zero;
        }
    }
    return count;
}
