// The one way a job goes through the kernel table: the first kernel that takes it runs it,
// within the working-memory budget. An image too wide for a kernel's rows is convolved in
// column strips, each of which reads the columns its matrix reaches across the strip's edges
// from the image itself, so the result is the same byte for byte.
#include <algorithm>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"

namespace {

// Strips narrower than this would spend more on splitting rows than on the sums.
constexpr std::uint64_t kNarrowestStrip = 64;

bool fits_budget(const ConvolutionKernel& kernel, const ConvolutionJob& job, std::uint64_t width) {
    return kernel.working_bytes(column_strip(job, 0, width)) <= kWorkingBytesBudget;
}

// The widest strip the kernel holds within the budget (the whole width when it fits), or 0
// when it declines the job or not even the narrowest strip fits. Working memory grows with the
// strip's width.
std::uint64_t widest_strip(const ConvolutionKernel& kernel, const ConvolutionJob& job) {
    if (fits_budget(kernel, job, job.width)) return job.width;
    std::uint64_t fits = std::min(kNarrowestStrip, job.width);
    if (!fits_budget(kernel, job, fits)) return 0;
    std::uint64_t too_wide = job.width;
    while (too_wide - fits > 1) {
        const std::uint64_t middle = fits + (too_wide - fits) / 2;
        (fits_budget(kernel, job, middle) ? fits : too_wide) = middle;
    }
    return fits;
}

// The supported kernel after this one in the table, or nullptr.
const ConvolutionKernel* next_supported_kernel(std::span<const ConvolutionKernel> table,
                                               const ConvolutionKernel* kernel) {
    bool after = false;
    for (const ConvolutionKernel& k : table) {
        if (after && k.is_supported()) return &k;
        if (&k == kernel) after = true;
    }
    return nullptr;
}

void convolve_from(std::span<const ConvolutionKernel> table, const ConvolutionKernel* kernel,
                   const ConvolutionJob& job) {
    for (; kernel != nullptr; kernel = next_supported_kernel(table, kernel)) {
        const std::uint64_t widest = widest_strip(*kernel, job);
        if (widest == 0) continue;
        // Strips of equal width, in whole 64-pixel groups where the budget allows.
        const std::uint64_t count = (job.width + widest - 1) / widest;
        const std::uint64_t width =
            std::min(widest, ((job.width + count - 1) / count + 63) / 64 * 64);
        for (std::uint64_t first = 0; first < job.width; first += width) {
            ConvolutionJob strip = column_strip(job, first, std::min(width, job.width - first));
            // A row is finished once the last strip has been through it.
            if (first + strip.width < job.width) strip.row_done = nullptr;
            // A strip whose working memory cannot be had goes on down the table.
            if (!kernel->function(strip))
                convolve_from(table, next_supported_kernel(table, kernel), strip);
        }
        return;
    }
    convolve_plain_loop(job);
}

}  // namespace

ConvolutionJob column_strip(const ConvolutionJob& job, std::uint64_t first, std::uint64_t width) {
    ConvolutionJob strip = job;
    strip.input = job.input + 3 * first;
    strip.result = job.result + 3 * first;
    strip.width = width;
    strip.columns_left = job.columns_left + first;
    strip.columns_right = job.columns_right + (job.width - first - width);
    return strip;
}

void convolve_with_table(std::span<const ConvolutionKernel> table, const ConvolutionKernel& kernel,
                         const ConvolutionJob& job) {
    if (job.width == 0 || job.rows == 0) {
        convolve_plain_loop(job);  // nothing to filter; it reports every row
        return;
    }
    convolve_from(table, &kernel, job);
}

void convolve_with_kernel(const ConvolutionKernel& kernel, const ConvolutionJob& job) {
    convolve_with_table(convolution_kernels(), kernel, job);
}
