// The portable kernel: plain C++ that the compiler vectorises for the baseline CPU, always
// supported.
#include <algorithm>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"
#include "image/kernels/kernel_support.h"
#include "image/kernels/plane_ring.h"
#include "image/kernels/tap_plan.h"

// Each input row the matrix reaches is widened once into three planes of
// 16-bit values, padded by repeating the edge pixels so the inner loop needs no clamping; a ring
// of matrix-height such rows is kept. Each result row is summed plane by plane into a row of
// 32-bit sums, one matrix weight at a time over the whole row (the compiler vectorises that
// loop for the baseline CPU); only the taps of the plan's runs are added (see tap_plan.h), so
// zero weights and zero matrix rows cost nothing. Matrices too large for 32-bit sums
// flush the 32-bit row into a 64-bit row before it can overflow.
namespace {

struct PortableLayout {
    std::uint64_t padded = 0;  // values per plane row: width + matrix width - 1
    std::uint64_t slots = 0;   // rows in the ring
    bool wide = false;         // 64-bit sums
    std::uint64_t runs = 0;    // tap runs of one channel, at most
};

void widen_row(const ConvolutionJob& job, std::uint64_t source_row, const PortableLayout& layout,
               std::uint16_t* planes) {
    const std::uint8_t* row = job.input + source_row * job.row_bytes;
    const auto half_x = static_cast<std::int64_t>(job.matrix_width / 2);
    for (std::uint64_t k = 0; k < layout.padded; ++k) {
        const std::int64_t sx = clamp_column(job, static_cast<std::int64_t>(k) - half_x);
        for (int c = 0; c < 3; ++c) planes[c * layout.padded + k] = row[3 * sx + c];
    }
}

// Adds weight x plane[x] into sums[x] for the whole row.
void add_weighted(std::int32_t* sums, const std::uint16_t* plane, std::uint64_t width,
                  std::int32_t weight) {
    for (std::uint64_t x = 0; x < width; ++x) sums[x] += weight * plane[x];
}

PortableLayout portable_layout(const ConvolutionJob& job) {
    PortableLayout layout;
    layout.padded = job.width + job.matrix_width - 1;
    // The ring holds each input row once, so never more rows than the image has.
    layout.slots = ring_slots(job, job.matrix_rows);
    layout.wide = job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums;
    layout.runs = tap_run_capacity(job, 1);
    return layout;
}

}  // namespace

std::uint64_t portable_working_bytes(const ConvolutionJob& job) {
    const PortableLayout l = portable_layout(job);
    return l.slots * (3 * l.padded * sizeof(std::uint16_t) + sizeof(std::uint64_t)) +
           job.width * (sizeof(std::int32_t) + (l.wide ? sizeof(std::int64_t) : 0)) +
           job.matrix_rows * sizeof(const std::uint16_t*) + 3 * l.runs * sizeof(TapRun);
}

bool convolve_portable(const ConvolutionJob& job) {
    const std::uint64_t width = job.width;
    const std::uint64_t height = job.rows;
    const std::uint64_t mh = job.matrix_rows;
    const PortableLayout layout = portable_layout(job);
    const bool wide = layout.wide;

    auto ring = try_obtain<std::uint16_t>(layout.slots * 3 * layout.padded);
    auto slot_row = try_obtain<std::uint64_t>(layout.slots);
    auto sums = try_obtain<std::int32_t>(width);
    auto wide_sums = try_obtain<std::int64_t>(wide ? width : 0);
    auto row_planes = try_obtain<const std::uint16_t*>(mh);
    auto runs = try_obtain<TapRun>(3 * layout.runs);
    if (!ring || !slot_row || !sums || !wide_sums || !row_planes || !runs) return false;
    std::size_t run_count[3];
    for (int c = 0; c < 3; ++c)
        run_count[c] = plan_tap_runs(job, c, 1, runs.get() + c * layout.runs);

    const double reciprocal = sum_reciprocal(job.divisor);
    const RingSlots ring_rows = ring_of(job, layout.slots, slot_row.get());
    // Each weighted row adds at most 255 x 255 to a 32-bit sum.
    const std::uint64_t rows_per_flush = kMaxSum32 / (255 * 255);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t my = 0; my < mh; ++my) {
            const std::uint64_t sy = ring_rows.source_row(y, my);
            std::uint16_t* planes = ring.get() + ring_rows.slot_of(sy) * 3 * layout.padded;
            if (ring_rows.take(sy)) widen_row(job, sy, layout, planes);
            row_planes[my] = planes;
        }
        std::uint8_t* out = job.result + y * job.row_bytes;
        for (int c = 0; c < 3; ++c) {
            std::fill_n(sums.get(), width, 0);
            if (wide) std::fill_n(wide_sums.get(), width, 0);
            std::uint64_t weighted = 0;
            for (std::size_t i = 0; i < run_count[c]; ++i) {
                const TapRun& run = runs[c * layout.runs + i];
                const std::uint8_t* weights = job.matrix + run.row * job.matrix_row_bytes + c;
                const std::uint16_t* plane = row_planes[run.row] + c * layout.padded;
                for (std::uint64_t mx = run.first; mx < run.first + run.count; ++mx) {
                    add_weighted(sums.get(), plane + mx, width, weights[3 * mx]);
                    if (wide && ++weighted == rows_per_flush) {
                        for (std::uint64_t x = 0; x < width; ++x) wide_sums[x] += sums[x];
                        std::fill_n(sums.get(), width, 0);
                        weighted = 0;
                    }
                }
            }
            if (wide) {
                for (std::uint64_t x = 0; x < width; ++x) {
                    out[3 * x + c] = clamp_to_byte((wide_sums[x] + sums[x]) / job.divisor);
                }
            } else {
                for (std::uint64_t x = 0; x < width; ++x) {
                    const auto q = static_cast<std::int32_t>((sums[x] + 0.5) * reciprocal);
                    out[3 * x + c] = static_cast<std::uint8_t>(std::min(q, 255));
                }
            }
        }
        report_row(job, y);
    }
    return true;
}

void divide_sums_portable(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                          std::uint8_t* quotients) {
    const double reciprocal = sum_reciprocal(divisor);
    for (std::size_t i = 0; i < count; ++i) {
        const auto q = static_cast<std::int32_t>((sums[i] + 0.5) * reciprocal);
        quotients[i] = static_cast<std::uint8_t>(std::min(q, 255));
    }
}
