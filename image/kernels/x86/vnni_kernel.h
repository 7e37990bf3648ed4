// The byte dot-product kernel at the register width of vnni_isa.h: the direct sum as VPDPBUSD
// byte dot products. avx512_kernel.cpp builds it on 512-bit registers, avx_vnni_kernel.cpp on
// 256-bit ones; each gives it its public names.
//
// How it works, for one channel: VPDPBUSD adds to each 32-bit lane the four products of its
// bytes in one operand (unsigned) by those in the other (signed). The weights are the unsigned
// operand: four taps of a matrix row, broadcast to every lane. The input is the signed one:
// padded single-channel rows with every byte XOR 0x80, that is p - 128. The sum of w (p - 128)
// over every tap is the true sum less 128 x the channel's weight sum, which every output uses
// whole (the edges are repeated, never cut), so that is added back once per output.
//
// A vector load at byte x0 + p + 4 g of a padded row puts bytes x0 + p + 4 i + 4 g .. + 3 in
// lane i: taps 4 g .. 4 g + 3 of output x0 + p + 4 i. The four phases p = 0..3 cover a block of
// 4 x lanes outputs, and every load serves each output row of a band (as many rows as the
// registers hold sums for) that this input row reaches through some matrix row, so one load
// feeds several dot products. The phases' quotients go back into output order in one pack and
// shuffle (pack_phases).
//
// Only the groups the tap plan keeps are multiplied (plan_output_tap_runs in tap_plan.h): for
// each input row of the band and each output row it reaches, the groups of four taps of that
// output row's matrix row that hold a non-zero weight, so zero groups (inside a row as at its
// ends) and zero matrix rows cost nothing in any channel. A run of the plan is a stretch of
// groups for a stretch of output rows; the runs for the same output rows go one after another,
// so the loop over them is chosen once per stretch of runs, not once per run.
//
// Why the 32-bit sums cannot overflow: a term w (p - 128) lies in [-128 x 255, 127 x 255], so
// up to kMaxMatrixPixelsFor32BitSums taps any partial sum is at most 128 x 255 x 33,025 <
// 2^30 in magnitude, and the final sum after the correction, at most 255 x 255 x 33,025, is
// below 2^31. Larger matrices move the sums into 64-bit ones every flush_rows input rows,
// before matrix width x flush_rows x 128 x 255 can pass 2^31 - 1.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "image/kernels/kernel_support.h"
#include "image/kernels/tap_plan.h"
#include "image/kernels/x86/vnni_plan.h"
#include "image/kernels/x86/vnni_rows.h"
#include "image/kernels/x86/vnni_small_matrix.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kPhases = 4;
constexpr std::size_t kBlock = kPhases * kLanes;  // outputs of one block
constexpr std::uint64_t kLargestTerm = 128 * 255;
constexpr std::uint64_t kLargestSigned32 = 0x7FFFFFFF;

template <std::size_t R>
using Sums = Vec[R][kPhases];

struct RowsLayout {
    std::size_t blocks = 0;        // of kBlock outputs
    std::size_t groups = 0;        // of 4 taps per matrix row
    std::size_t plane_length = 0;  // bytes of one padded single-channel row, whole 64-byte lines
    std::size_t band_rows = 0;     // output rows per band
    std::size_t ring_rows = 0;     // the input rows under a band: matrix rows + band rows - 1
    bool wide = false;             // 64-bit sums
    std::size_t flush_rows = 0;    // with wide: input rows after which the sums move out
};

bool fits_32_bit_rows(const ConvolutionJob& job) {
    return job.matrix_width * kLargestTerm <= kLargestSigned32;
}

RowsLayout rows_layout(const ConvolutionJob& job) {
    RowsLayout l;
    l.blocks = (job.width + kBlock - 1) / kBlock;
    l.groups = (job.matrix_width + 3) / 4;
    // The last load starts at (blocks - 1) x kBlock + 3 + 4 (groups - 1) and spans kVecBytes;
    // the padded row holds half_x + width + the right half of the matrix.
    l.plane_length = ring_row_length(l.blocks * kBlock + 4 * l.groups + kVecBytes);
    l.band_rows = vnni_band_rows(job);
    l.ring_rows = job.matrix_rows + l.band_rows - 1;
    l.wide = job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums;
    l.flush_rows = kLargestSigned32 / (job.matrix_width * kLargestTerm);
    return l;
}

// Each matrix row's weights as words of four taps (zeros past the last), and 128 x each
// channel's weight sum.
struct TapWords {
    const std::uint32_t* words;  // [channel][matrix row][group]
    std::size_t groups;
    std::size_t matrix_rows;
    std::int64_t correction[3];
    const std::uint32_t* row(int channel, std::size_t matrix_row) const {
        return words + (channel * matrix_rows + matrix_row) * groups;
    }
};

TapWords build_tap_words(const ConvolutionJob& job, std::size_t groups, std::uint32_t* words) {
    TapWords t{words, groups, job.matrix_rows, {0, 0, 0}};
    for (int c = 0; c < 3; ++c) {
        t.correction[c] =
            128 * visit_four_tap_words(job, c, groups,
                                       [&](std::uint64_t my, std::uint64_t g, std::uint32_t word) {
                                           words[(c * job.matrix_rows + my) * groups + g] = word;
                                       });
    }
    return t;
}

// One channel's plan for the band: its runs, and the stretches of them that are for the same
// output rows and, with 64-bit sums, the same span of flush_rows input rows.
struct RunStretch {
    std::uint32_t begin, end;  // runs
    std::uint32_t pair;        // first output row x band rows + last
    std::uint32_t span;        // input row / flush_rows
};

struct ChannelPlan {
    TapRun* runs;
    std::size_t run_count;
    const RunStretch* stretches;
    std::size_t stretch_count;
    // Every input row has at most one run, for every output row it reaches: the plan of a dense
    // matrix, which short matrices' unrolled path follows.
    bool whole_rows;
};

// Sorts the channel's runs by span and output rows (their order in a sum does not matter: the
// sums are exact) and marks the stretches. stretches holds run_count entries.
ChannelPlan order_runs(TapRun* runs, std::size_t run_count, std::size_t band_rows,
                       std::size_t matrix_rows, std::size_t span_rows, RunStretch* stretches) {
    auto key = [&](const TapRun& r) {
        return std::make_tuple(r.row / span_rows, r.first_output, r.last_output, r.row, r.first);
    };
    std::sort(runs, runs + run_count,
              [&](const TapRun& a, const TapRun& b) { return key(a) < key(b); });
    std::size_t stretch_count = 0;
    bool whole_rows = true;
    for (std::size_t i = 0; i < run_count; ++i) {
        const TapRun& run = runs[i];
        const auto pair =
            static_cast<std::uint32_t>(run.first_output * band_rows + run.last_output);
        const auto span = static_cast<std::uint32_t>(run.row / span_rows);
        if (stretch_count == 0 || stretches[stretch_count - 1].pair != pair ||
            stretches[stretch_count - 1].span != span) {
            stretches[stretch_count++] = RunStretch{static_cast<std::uint32_t>(i), 0, pair, span};
        }
        stretches[stretch_count - 1].end = static_cast<std::uint32_t>(i + 1);
        // Rows reaching the same output rows are sorted by row, so a row's second run follows
        // its first.
        const bool repeated = i > 0 && runs[i - 1].row == run.row;
        whole_rows = whole_rows && !repeated &&
                     run.first_output == tap_first_output(matrix_rows, run.row) &&
                     run.last_output == tap_last_output(band_rows, run.row);
    }
    return ChannelPlan{runs, run_count, stretches, stretch_count, whole_rows};
}

// Adds the taps of group g (or of groups [g_begin, g_end)) of one input row to the band's sums:
// output row i, for kFirst <= i <= kLast, through the matrix row whose words are w[i]. The rows
// are template arguments so that every variant is a loop of register operations.
template <std::size_t R, std::size_t kFirst, std::size_t kLast>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) void add_group_taps(
    Sums<R>& sums, const std::uint8_t* row, const std::uint32_t* const (&w)[kMaxBandRows],
    std::size_t g) {
    Vec weights[R];
    for (std::size_t i = kFirst; i <= kLast; ++i) {
        weights[i] = vec_set1_epi32(static_cast<std::int32_t>(w[i][g]));
    }
    for (std::size_t p = 0; p < kPhases; ++p) {
        const Vec values = vec_loadu(row + p + 4 * g);
        for (std::size_t i = kFirst; i <= kLast; ++i) {
            sums[i][p] = vec_dpbusd(sums[i][p], weights[i], values);
        }
    }
}

// kOneGroup: the matrix is at most 4 wide, and the loop over groups is a single step.
template <std::size_t R, std::size_t kFirst, std::size_t kLast, bool kOneGroup = false>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) void add_row_taps(
    Sums<R>& sums, const std::uint8_t* row, const std::uint32_t* const (&w)[kMaxBandRows],
    std::size_t g_begin, std::size_t g_end) {
    if constexpr (kOneGroup) {
        if (g_begin < g_end) add_group_taps<R, kFirst, kLast>(sums, row, w, 0);
    } else {
        for (std::size_t g = g_begin; g < g_end; ++g) {
            add_group_taps<R, kFirst, kLast>(sums, row, w, g);
        }
    }
}

// add_row_taps for the output rows first .. last that an input row reaches, pair = first x
// R + last: one inlined variant for each pair from kPair on.
template <std::size_t R, std::size_t kPair = 0>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) void add_row_taps(
    Sums<R>& sums, const std::uint8_t* row, const std::uint32_t* const (&w)[kMaxBandRows],
    std::size_t pair, std::size_t g_begin, std::size_t g_end) {
    if constexpr (kPair < R * R) {
        constexpr std::size_t kFirst = kPair / R, kLast = kPair % R;
        if constexpr (kFirst <= kLast) {
            if (pair == kPair) return add_row_taps<R, kFirst, kLast>(sums, row, w, g_begin, g_end);
        }
        add_row_taps<R, kPair + 1>(sums, row, w, pair, g_begin, g_end);
    }
}

// One input row of a band, for one channel: its padded row, the output rows first .. last
// that it reaches (row i through the matrix row whose words are w[i]), and with a plan of whole
// rows, the groups of its run (none without one).
struct RowStep {
    const std::uint8_t* plane;
    std::size_t first, last;
    const std::uint32_t* w[kMaxBandRows];
    std::size_t g_begin, g_end;
};

// The steps of every input row under the band of output rows from y (row j weighs output row
// i through matrix row j - i), the same for each block of the band.
void band_steps(const PlaneRing& ring, const TapWords& t, const ChannelPlan& plan, int channel,
                std::uint64_t y, std::size_t band_rows, RowStep* steps) {
    for (std::size_t j = 0; j < t.matrix_rows + band_rows - 1; ++j) {
        RowStep& step = steps[j];
        step.plane = ring.plane(channel, ring.slot_under(y, j));
        step.first = tap_first_output(t.matrix_rows, j);
        step.last = tap_last_output(band_rows, j);
        for (std::size_t i = step.first; i <= step.last; ++i) step.w[i] = t.row(channel, j - i);
        step.g_begin = 0;
        step.g_end = 0;
    }
    if (!plan.whole_rows) return;
    for (std::size_t r = 0; r < plan.run_count; ++r) {
        const TapRun& run = plan.runs[r];
        steps[run.row].g_begin = run.first;
        steps[run.row].g_end = run.first + run.count;
    }
}

// What the band's sums of one channel go through: its plan and the input rows' steps.
struct BandChannel {
    const ChannelPlan* plan;
    const RowStep* steps;  // [band input row]
    std::size_t band_inputs;
};

// Adds runs [run, end) for output rows kFirst .. kLast (row i of run r through matrix row
// r.row - i).
template <std::size_t R, std::size_t kFirst, std::size_t kLast>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) void add_runs(
    Sums<R>& sums, const BandChannel& in, std::size_t x0, const TapRun* run, const TapRun* end) {
    for (; run != end; ++run) {
        const RowStep& step = in.steps[run->row];
        add_row_taps<R, kFirst, kLast>(sums, step.plane + x0, step.w, run->first,
                                       run->first + run->count);
    }
}

// add_runs for the output rows of pair = first x R + last: one inlined variant for each pair
// from kPair on.
template <std::size_t R, std::size_t kPair = 0>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) void add_runs(Sums<R>& sums,
                                                                   const BandChannel& in,
                                                                   std::size_t x0, std::size_t pair,
                                                                   const TapRun* run,
                                                                   const TapRun* end) {
    if constexpr (kPair < R * R) {
        constexpr std::size_t kFirst = kPair / R, kLast = kPair % R;
        if constexpr (kFirst <= kLast) {
            if (pair == kPair) return add_runs<R, kFirst, kLast>(sums, in, x0, run, end);
        }
        add_runs<R, kPair + 1>(sums, in, x0, pair, run, end);
    }
}

// Adds input rows kJ .. of a band under a matrix of kMatrixRows rows, each with its output
// rows known at compile time.
template <std::size_t R, std::size_t kMatrixRows, bool kOneGroup, std::size_t kJ = 0>
QUIVEL_VEC_DOT inline __attribute__((always_inline)) void add_short_band_rows(Sums<R>& sums,
                                                                              const RowStep* steps,
                                                                              std::size_t x0) {
    if constexpr (kJ < kMatrixRows + R - 1) {
        constexpr std::size_t kFirst = kJ < kMatrixRows ? 0 : kJ - kMatrixRows + 1;
        constexpr std::size_t kLast = std::min(R - 1, kJ);
        const RowStep& step = steps[kJ];
        add_row_taps<R, kFirst, kLast, kOneGroup>(sums, step.plane + x0, step.w, step.g_begin,
                                                  step.g_end);
        add_short_band_rows<R, kMatrixRows, kOneGroup, kJ + 1>(sums, steps, x0);
    }
}

// The sums of the block at x0: with kByRuns, of the plan's stretches [begin, end); without,
// of input rows [begin, end) by a plan of whole rows, each row's run through its step (the
// loop a dense matrix takes, one dispatch a row); with kMatrixRows other than 0, of every input
// row of a band under a matrix of that many rows, by a plan of whole rows. A function of its
// own, so that the compiler keeps the sums in registers across the loop.
template <std::size_t R, std::size_t kMatrixRows = 0, bool kOneGroup = false, bool kByRuns = false>
QUIVEL_VEC_DOT __attribute__((noinline)) void sum_band_rows(Sums<R>& band_sums,
                                                            const BandChannel& in, std::size_t x0,
                                                            std::size_t begin, std::size_t end) {
    Sums<R> sums;
    for (auto& row : sums) {
        for (auto& phase : row) phase = vec_zero();
    }
    if constexpr (kMatrixRows != 0) {
        add_short_band_rows<R, kMatrixRows, kOneGroup>(sums, in.steps, x0);
    } else if constexpr (kByRuns) {
        for (std::size_t s = begin; s < end; ++s) {
            const RunStretch& stretch = in.plan->stretches[s];
            add_runs<R>(sums, in, x0, stretch.pair, in.plan->runs + stretch.begin,
                        in.plan->runs + stretch.end);
        }
    } else {
        for (std::size_t j = begin; j < end; ++j) {
            const RowStep& step = in.steps[j];
            add_row_taps<R>(sums, step.plane + x0, step.w, step.first * R + step.last, step.g_begin,
                            step.g_end);
        }
    }
    for (std::size_t i = 0; i < R; ++i) {
        for (std::size_t p = 0; p < kPhases; ++p) band_sums[i][p] = sums[i][p];
    }
}

// Adds the block's sums to 64-bit sums in output order (wide[i][4 lane + phase]).
template <std::size_t R>
QUIVEL_VEC void add_to_wide(const Sums<R>& sums, std::int64_t (&wide)[R][kBlock]) {
    for (std::size_t i = 0; i < R; ++i) {
        for (std::size_t p = 0; p < kPhases; ++p) {
            alignas(64) std::int32_t lanes[kLanes];
            vec_store(lanes, sums[i][p]);
            for (std::size_t l = 0; l < kLanes; ++l) wide[i][4 * l + p] += lanes[l];
        }
    }
}

// One output row's four phases of corrected sums into 64 quotient bytes in output order.
QUIVEL_VEC inline __attribute__((always_inline)) void store_quotients(const Vec (&phases)[kPhases],
                                                                      const RowDivisor& d,
                                                                      std::uint8_t* out) {
    if (d.value > kMaxVectorDivisor) {
        alignas(64) std::int32_t sums[kBlock];
        for (std::size_t p = 0; p < kPhases; ++p) {
            alignas(64) std::int32_t lanes[kLanes];
            vec_store(lanes, phases[p]);
            for (std::size_t l = 0; l < kLanes; ++l) sums[4 * l + p] = lanes[l];
        }
        return divide_one_by_one(sums, kBlock, d.value, out);
    }
    vec_storeu(out, pack_phases(divide_any_sums(phases[0], d), divide_any_sums(phases[1], d),
                                divide_any_sums(phases[2], d), divide_any_sums(phases[3], d)));
}

// The quotient rows of one channel for the band's rows (rows of them; quotients[i] for row i)
// with 32-bit sums. kMatrixRows and kByRuns as for sum_band_rows.
template <std::size_t R, std::size_t kMatrixRows, bool kOneGroup = false, bool kByRuns = false>
QUIVEL_VEC_DOT void convolve_band_channel(const RowsLayout& l, const BandChannel& in,
                                          std::int64_t correction, const RowDivisor& d,
                                          std::size_t rows, std::uint8_t* const* quotients) {
    const Vec corrections = vec_set1_epi32(static_cast<std::int32_t>(correction));
    const std::size_t end = kByRuns ? in.plan->stretch_count : in.band_inputs;
    for (std::size_t x0 = 0; x0 < l.blocks * kBlock; x0 += kBlock) {
        Sums<R> sums;
        sum_band_rows<R, kMatrixRows, kOneGroup, kByRuns>(sums, in, x0, 0, end);
        for (std::size_t i = 0; i < rows; ++i) {
            Vec phases[kPhases];
            for (std::size_t p = 0; p < kPhases; ++p)
                phases[p] = vec_add_epi32(sums[i][p], corrections);
            store_quotients(phases, d, quotients[i] + x0);
        }
    }
}

// The same with 64-bit sums, starting from the correction, into which the 32-bit sums of each
// span of flush_rows input rows move.
template <std::size_t R, bool kByRuns>
QUIVEL_VEC_DOT void convolve_band_channel_wide(const RowsLayout& l, const BandChannel& in,
                                               std::int64_t correction, const RowDivisor& d,
                                               std::size_t rows, std::uint8_t* const* quotients) {
    const ChannelPlan& plan = *in.plan;
    for (std::size_t x0 = 0; x0 < l.blocks * kBlock; x0 += kBlock) {
        std::int64_t wide[R][kBlock];
        std::fill_n(&wide[0][0], R * kBlock, correction);
        if constexpr (kByRuns) {
            for (std::size_t s = 0; s < plan.stretch_count;) {
                std::size_t span_end = s + 1;
                while (span_end < plan.stretch_count &&
                       plan.stretches[span_end].span == plan.stretches[s].span) {
                    ++span_end;
                }
                Sums<R> sums;
                sum_band_rows<R, 0, false, true>(sums, in, x0, s, span_end);
                add_to_wide(sums, wide);
                s = span_end;
            }
        } else {
            for (std::size_t j = 0; j < in.band_inputs; j += l.flush_rows) {
                Sums<R> sums;
                sum_band_rows<R>(sums, in, x0, j, std::min(in.band_inputs, j + l.flush_rows));
                add_to_wide(sums, wide);
            }
        }
        for (std::size_t i = 0; i < rows; ++i)
            divide_one_by_one(wide[i], kBlock, d.value, quotients[i] + x0);
    }
}

using BandFunction = void (*)(const RowsLayout&, const BandChannel&, std::int64_t,
                              const RowDivisor&, std::size_t, std::uint8_t* const*);

// Plans of whole rows (dense matrices) go row by row, short matrices' unrolled; the rest by
// the plan's runs.
BandFunction band_function(const RowsLayout& l, std::size_t matrix_rows, bool whole_rows) {
    constexpr std::size_t R = kShortMatrixBandRows;
    static_assert(kMaxShortMatrixRows == 4);
    if (matrix_rows <= kMaxShortMatrixRows) {
        if (l.wide) {
            return whole_rows ? convolve_band_channel_wide<R, false>
                              : convolve_band_channel_wide<R, true>;
        }
        if (!whole_rows) return convolve_band_channel<R, 0, false, true>;
        const bool one_group = l.groups == 1;
        switch (matrix_rows) {
            case 1:
                return one_group ? convolve_band_channel<R, 1, true> : convolve_band_channel<R, 1>;
            case 2:
                return one_group ? convolve_band_channel<R, 2, true> : convolve_band_channel<R, 2>;
            case 3:
                return one_group ? convolve_band_channel<R, 3, true> : convolve_band_channel<R, 3>;
            default:
                return one_group ? convolve_band_channel<R, 4, true> : convolve_band_channel<R, 4>;
        }
    }
    if (l.wide) {
        return whole_rows ? convolve_band_channel_wide<kMaxBandRows, false>
                          : convolve_band_channel_wide<kMaxBandRows, true>;
    }
    return whole_rows ? convolve_band_channel<kMaxBandRows, 0>
                      : convolve_band_channel<kMaxBandRows, 0, false, true>;
}

// Declined: 1 x 1 matrices, whose sums are a copy scaled (the AVX2 kernel has a path for
// them), and rows too wide for the 32-bit sums.
bool takes(const ConvolutionJob& job) {
    return !(job.matrix_width == 1 && job.matrix_rows == 1) && fits_32_bit_rows(job);
}

// Each channel's count of runs in the band's plan.
struct PlanSizes {
    std::size_t runs[3];
    std::size_t total() const { return runs[0] + runs[1] + runs[2]; }
};

PlanSizes plan_sizes(const ConvolutionJob& job, const RowsLayout& l) {
    PlanSizes p{};
    for (int c = 0; c < 3; ++c) p.runs[c] = plan_output_tap_runs(job, c, 4, l.band_rows, nullptr);
    return p;
}

QUIVEL_VEC_DOT bool convolve_vnni_rows(const ConvolutionJob& job) {
    const RowsLayout l = rows_layout(job);
    const std::size_t word_rows = 3 * job.matrix_rows;
    const std::size_t quotient_width = l.blocks * kBlock;
    const std::size_t slots = ring_slots(job, l.ring_rows);
    const PlanSizes sizes = plan_sizes(job, l);
    auto ring_bytes = try_obtain_aligned<std::uint8_t>(3 * slots * l.plane_length);
    auto ring_held = try_obtain<std::uint64_t>(slots);
    auto words = try_obtain<std::uint32_t>(word_rows * l.groups);
    auto runs = try_obtain<TapRun>(sizes.total());
    auto stretches = try_obtain<RunStretch>(sizes.total());
    auto quotients = try_obtain_aligned<std::uint8_t>(l.band_rows * 3 * quotient_width);
    auto steps = try_obtain<RowStep>(l.ring_rows);
    if (!ring_bytes || !ring_held || !words || !runs || !stretches || !quotients || !steps)
        return false;

    const TapWords taps = build_tap_words(job, l.groups, words.get());
    // The sums of a span of input rows must not wrap before they move into 64-bit sums.
    const std::size_t span_rows = l.wide ? l.flush_rows : l.ring_rows;
    ChannelPlan plans[3];
    for (std::size_t c = 0, at = 0; c < 3; at += sizes.runs[c], ++c) {
        plan_output_tap_runs(job, static_cast<int>(c), 4, l.band_rows, runs.get() + at);
        plans[c] = order_runs(runs.get() + at, sizes.runs[c], l.band_rows, job.matrix_rows,
                              span_rows, stretches.get() + at);
    }
    const PlaneRing ring =
        plane_ring(job, ring_bytes.get(), slots, l.plane_length, ring_held.get(), true);
    const RowDivisor divisor = row_divisor(job.divisor, job.matrix_width * job.matrix_rows);
    const QuotientRows quotient_rows{quotients.get(), quotient_width};
    const BandFunction bands[3] = {band_function(l, job.matrix_rows, plans[0].whole_rows),
                                   band_function(l, job.matrix_rows, plans[1].whole_rows),
                                   band_function(l, job.matrix_rows, plans[2].whole_rows)};

    for (std::uint64_t y = 0; y < job.rows; y += l.band_rows) {
        fill_ring(job, y, l.ring_rows, ring);
        const std::size_t rows = std::min<std::uint64_t>(l.band_rows, job.rows - y);
        for (int c = 0; c < 3; ++c) {
            std::uint8_t* out[kMaxBandRows];
            for (std::size_t i = 0; i < l.band_rows; ++i) out[i] = quotient_rows.row(i, c);
            band_steps(ring, taps, plans[c], c, y, l.band_rows, steps.get());
            const BandChannel in{&plans[c], steps.get(), l.ring_rows};
            bands[c](l, in, taps.correction[c], divisor, rows, out);
        }
        finish_rows(job, quotient_rows, y, rows);
    }
    return true;
}

// The kernel's entry points, under the names each width gives them.
bool convolve_vnni(const ConvolutionJob& job) {
    if (!takes(job)) return false;
    if (small_matrix_takes(job)) return convolve_small_matrix(job);
    if (sparse_matrix_takes(job)) return convolve_sparse_matrix(job);
    return convolve_vnni_rows(job);
}

std::uint64_t vnni_working_bytes(const ConvolutionJob& job) {
    if (!takes(job)) return kJobDeclined;
    if (small_matrix_takes(job) || sparse_matrix_takes(job)) return small_matrix_working_bytes(job);
    const RowsLayout l = rows_layout(job);
    const std::uint64_t word_rows = 3 * job.matrix_rows;
    const std::uint64_t slots = ring_slots(job, l.ring_rows);
    return slots * (3 * l.plane_length + sizeof(std::uint64_t)) + l.ring_rows * sizeof(RowStep) +
           word_rows * l.groups * sizeof(std::uint32_t) +
           plan_sizes(job, l).total() * (sizeof(TapRun) + sizeof(RunStretch)) +
           l.band_rows * 3 * l.blocks * kBlock;
}

// The kernel's division of count sums of products over matrix_pixels taps.
QUIVEL_VEC void divide_sums_for(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                                std::uint64_t matrix_pixels, std::uint8_t* quotients) {
    divide_in_groups(sums, count, row_divisor(divisor, matrix_pixels), quotients, divide_row);
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
