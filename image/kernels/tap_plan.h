// Which taps of a matrix a kernel must multiply, for one channel: the runs of consecutive
// units (a kernel's group of taps: 4 for byte dot products, 2 for 16-bit pair products, 1 for
// scalar code) of a matrix row that hold a non-zero weight. A unit of zero weights adds nothing
// to any sum, so skipping it changes no result; a row without a run is skipped whole. This is
// still the direct sum over the matrix pixels, only without its zero terms.
//
// Kernels that feed several output rows from each input row (a band of `band_rows` rows) plan
// by input row instead: input row r of the band's reach weighs output row t through matrix row
// r - t, so a unit is kept where any of those matrix rows holds a non-zero weight in it. Those
// whose band's output rows take each unit apart plan each run for the output rows that use it
// (plan_output_tap_runs), so that no output row multiplies a unit of zeros either.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"

// Units first .. first + count - 1 of row `row` (taps unit x first onward): a matrix row, or
// an input row of a band's reach, for output rows first_output .. last_output of the band (each
// through matrix row row - output; 0 .. 0 without a band).
struct TapRun {
    std::uint32_t row = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint16_t first_output = 0;
    std::uint16_t last_output = 0;
};

// The most output rows a band may have: planning holds a band's output rows as bits of a word.
inline constexpr std::uint64_t kMaxPlanBandRows = 64;

// Taps 4 g .. 4 g + 3 of a matrix row, one channel of it (row points at the channel of its
// first pixel), as the little-endian word of four weights that byte dot products take, zero
// past the row's end. Adds the weights to weight_sum.
inline std::uint32_t four_tap_word(const std::uint8_t* row, std::uint64_t matrix_width,
                                   std::uint64_t g, std::int64_t& weight_sum) {
    std::uint32_t word = 0;
    for (std::uint64_t k = 0; k < 4 && 4 * g + k < matrix_width; ++k) {
        const std::uint8_t weight = row[3 * (4 * g + k)];
        word |= std::uint32_t{weight} << (8 * k);
        weight_sum += weight;
    }
    return word;
}

// Channel c's words of four taps, groups 0 .. groups - 1 of each matrix row in turn (zero
// words too), each passed to visit(matrix row, group, word); returns the channel's weight sum.
template <typename Visit>
std::int64_t visit_four_tap_words(const ConvolutionJob& job, int c, std::uint64_t groups,
                                  Visit&& visit) {
    std::int64_t weight_sum = 0;
    for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
        const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
        for (std::uint64_t g = 0; g < groups; ++g)
            visit(my, g, four_tap_word(row, job.matrix_width, g, weight_sum));
    }
    return weight_sum;
}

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

// The output rows of a band (bit t for row t) for which unit u of band input row r holds a
// non-zero weight of channel c.
inline std::uint64_t tap_unit_outputs(const ConvolutionJob& job, int channel, std::uint64_t unit,
                                      std::uint64_t band_rows, std::uint64_t r, std::uint64_t u) {
    const std::uint64_t end =
        u * unit + unit < job.matrix_width ? u * unit + unit : job.matrix_width;
    std::uint64_t outputs = 0;
    for (std::uint64_t t = 0; t < band_rows; ++t) {
        if (r < t || r - t >= job.matrix_rows) continue;
        const std::uint8_t* row = job.matrix + (r - t) * job.matrix_row_bytes + channel;
        for (std::uint64_t mx = u * unit; mx < end; ++mx) {
            if (row[3 * mx] != 0) {
                outputs |= std::uint64_t{1} << t;
                break;
            }
        }
    }
    return outputs;
}

// Whether unit u of band input row r holds a non-zero weight of channel c for some output row.
inline bool tap_unit_is_used(const ConvolutionJob& job, int channel, std::uint64_t unit,
                             std::uint64_t band_rows, std::uint64_t r, std::uint64_t u) {
    return tap_unit_outputs(job, channel, unit, band_rows, r, u) != 0;
}

// The output rows band input row r reaches: first .. last.
inline std::uint64_t tap_first_output(std::uint64_t matrix_rows, std::uint64_t r) {
    return r < matrix_rows ? 0 : r - matrix_rows + 1;
}
inline std::uint64_t tap_last_output(std::uint64_t band_rows, std::uint64_t r) {
    return r < band_rows - 1 ? r : band_rows - 1;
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
                    TapRun{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(u), 1,
                           static_cast<std::uint16_t>(tap_first_output(job.matrix_rows, r)),
                           static_cast<std::uint16_t>(tap_last_output(band_rows, r))};
            }
            in_run = used;
        }
    }
    return count;
}

// What a band's plan multiplies, over its runs; for estimating a kernel's work.
struct TapPlanTotals {
    std::uint64_t runs = 0;
    std::uint64_t units = 0;         // each run's count: the units loaded
    std::uint64_t unit_outputs = 0;  // each run's count x its output rows: the units multiplied
};

// The plan of a band whose output rows take each unit apart: the runs of channel c, each of
// units that every one of its output rows first_output .. last_output has non-zero weights in.
// Where the output rows using a unit are not consecutive (a zero matrix row between them), the
// unit goes in one run per stretch of them; consecutive units with the same stretch share a
// run. Writes the runs into runs unless it is null, in row order, adds them up into totals
// unless it is null, and returns how many there are; band_rows is at most kMaxPlanBandRows.
inline std::size_t plan_output_tap_runs(const ConvolutionJob& job, int channel, std::uint64_t unit,
                                        std::uint64_t band_rows, TapRun* runs,
                                        TapPlanTotals* totals = nullptr) {
    std::size_t count = 0;
    const std::uint64_t units = tap_units(job.matrix_width, unit);
    const std::uint64_t rows = tap_plan_rows(job, band_rows);
    // For the previous unit, by a stretch's first output row: the run it went in, and the
    // stretch's last output row.
    std::size_t open_run[kMaxPlanBandRows], next_run[kMaxPlanBandRows];
    std::uint64_t open_last[kMaxPlanBandRows], next_last[kMaxPlanBandRows];
    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint64_t open = 0;  // bit a: a stretch from output row a used the previous unit
        for (std::uint64_t u = 0; u < units; ++u) {
            std::uint64_t rest = tap_unit_outputs(job, channel, unit, band_rows, r, u);
            std::uint64_t next = 0;
            while (rest != 0) {
                const auto a = static_cast<std::uint64_t>(std::countr_zero(rest));
                const auto b = a + static_cast<std::uint64_t>(std::countr_one(rest >> a)) - 1;
                rest = b == 63 ? 0 : rest & (~std::uint64_t{0} << (b + 1));
                std::size_t at = count;
                if ((open >> a & 1) != 0 && open_last[a] == b) {
                    at = open_run[a];
                    if (runs != nullptr) ++runs[at].count;
                } else {
                    if (runs != nullptr) {
                        runs[count] =
                            TapRun{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(u), 1,
                                   static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)};
                    }
                    ++count;
                }
                if (totals != nullptr) {
                    ++totals->units;
                    totals->unit_outputs += b - a + 1;
                }
                next |= std::uint64_t{1} << a;
                next_run[a] = at;
                next_last[a] = b;
            }
            open = next;
            for (std::uint64_t bits = next; bits != 0; bits &= bits - 1) {
                const auto a = static_cast<std::uint64_t>(std::countr_zero(bits));
                open_run[a] = next_run[a];
                open_last[a] = next_last[a];
            }
        }
    }
    if (totals != nullptr) totals->runs += count;
    return count;
}
