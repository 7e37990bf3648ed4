// Which taps of a matrix a kernel must multiply, for one channel: the runs of consecutive
// units (a kernel's group of taps: 4 for byte dot products, 2 for 16-bit pair products, 1 for
// scalar code) of a matrix row that hold a non-zero weight. A unit of zero weights adds nothing
// to any sum, so skipping it changes no result; a row without a run is skipped whole. This is
// still the direct sum over the matrix pixels, only without its zero terms.
//
// Kernels that feed several output rows from each input row (a band of `band_rows` rows) plan
// by input row instead: input row r of the band's reach weighs output row t through matrix row
// r - t, so a unit is kept where any of those matrix rows holds a non-zero weight in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"

// Units first .. first + count - 1 of row `row` (taps unit x first onward): a matrix row, or
// an input row of a band's reach.
struct TapRun {
    std::uint32_t row = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

inline std::uint64_t tap_units(std::uint64_t matrix_width, std::uint64_t unit) {
    return (matrix_width + unit - 1) / unit;
}

// Input rows a band of band_rows output rows reaches.
inline std::uint64_t tap_plan_rows(const ConvolutionJob& job, std::uint64_t band_rows) {
    return job.matrix_rows + band_rows - 1;
}

// The most runs one channel can need: every other unit of every row.
inline std::uint64_t tap_run_capacity(const ConvolutionJob& job, std::uint64_t unit,
                                      std::uint64_t band_rows = 1) {
    return tap_plan_rows(job, band_rows) * ((tap_units(job.matrix_width, unit) + 1) / 2);
}

// Whether unit u of band input row r holds a non-zero weight of channel c for some output row.
inline bool tap_unit_is_used(const ConvolutionJob& job, int channel, std::uint64_t unit,
                             std::uint64_t band_rows, std::uint64_t r, std::uint64_t u) {
    const std::uint64_t end =
        u * unit + unit < job.matrix_width ? u * unit + unit : job.matrix_width;
    for (std::uint64_t t = 0; t < band_rows; ++t) {
        if (r < t || r - t >= job.matrix_rows) continue;
        const std::uint8_t* row = job.matrix + (r - t) * job.matrix_row_bytes + channel;
        for (std::uint64_t mx = u * unit; mx < end; ++mx) {
            if (row[3 * mx] != 0) return true;
        }
    }
    return false;
}

// Writes the runs of channel c (0 blue, 1 green, 2 red) into runs, which holds
// tap_run_capacity entries, in row order; returns how many there are.
inline std::size_t plan_tap_runs(const ConvolutionJob& job, int channel, std::uint64_t unit,
                                 TapRun* runs, std::uint64_t band_rows = 1) {
    std::size_t count = 0;
    const std::uint64_t units = tap_units(job.matrix_width, unit);
    const std::uint64_t rows = tap_plan_rows(job, band_rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        bool in_run = false;
        for (std::uint64_t u = 0; u < units; ++u) {
            const bool used = tap_unit_is_used(job, channel, unit, band_rows, r, u);
            if (used && in_run) {
                ++runs[count - 1].count;
            } else if (used) {
                runs[count++] =
                    TapRun{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(u), 1};
            }
            in_run = used;
        }
    }
    return count;
}
