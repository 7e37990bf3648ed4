// The byte dot-product kernel's bands (vnni_kernel.h) and what its tap plan costs it, which the
// AMX kernel weighs its own tiles against (amx_kernel.cpp): at the register width of
// vnni_isa.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"
#include "image/kernels/tap_plan.h"
#include "image/kernels/x86/vnni_isa.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

// Output rows that share each loaded input vector: as many as the registers hold for tall
// matrices (4 phases of sums and a weight vector per row, and the loaded vector); fewer for
// short ones, whose bands would mostly be edge rows.
constexpr std::size_t kMaxBandRows = kVecRegisters == 32 ? 6 : 3;
constexpr std::size_t kShortMatrixBandRows = kVecRegisters == 32 ? 4 : 3;
constexpr std::size_t kMaxShortMatrixRows = 4;
static_assert(kShortMatrixBandRows <= kMaxBandRows);  // a step holds kMaxBandRows rows' words

inline std::size_t vnni_band_rows(const ConvolutionJob& job) {
    return job.matrix_rows <= kMaxShortMatrixRows ? kShortMatrixBandRows : kMaxBandRows;
}

// The kernel's plan added up over the three channels: units of four taps.
inline TapPlanTotals vnni_plan_totals(const ConvolutionJob& job) {
    TapPlanTotals totals;
    for (int c = 0; c < 3; ++c)
        plan_output_tap_runs(job, c, 4, vnni_band_rows(job), nullptr, &totals);
    return totals;
}

// The units a dense matrix of the job's size multiplies, over the three channels.
inline std::uint64_t vnni_dense_unit_outputs(const ConvolutionJob& job) {
    return 3 * tap_units(job.matrix_width, 4) * job.matrix_rows * vnni_band_rows(job);
}

// Picoseconds for 256 outputs of a row, three channels, with 32-bit sums: the row phases
// (split, divide, join) and the ring, growing with the matrix's rows, and per band of output
// rows each run of the plan and each unit it multiplies for an output row (four VPDPBUSD).
// Fitted at 1080p on a Xeon with AMX (Sapphire Rapids class) over dense and sparse matrices of
// 3 to 101 rows, where it came within 40 % of the time measured (most within 20 %).
inline std::uint64_t vnni_estimated_ps(const ConvolutionJob& job, const TapPlanTotals& plan) {
    constexpr std::uint64_t kOutputs = 256, kBlock = 64;
    return 240000 + 2400 * job.matrix_rows +
           (850 * plan.unit_outputs + 3500 * plan.runs) * (kOutputs / kBlock) / vnni_band_rows(job);
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
