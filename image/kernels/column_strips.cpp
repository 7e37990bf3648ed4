// Running a kernel within the working-memory budget: an image too wide for the kernel's rows
// is convolved in column strips, each of which reads the columns its matrix reaches across the
// strip's edges from the image itself, so the result is the same byte for byte.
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
// when not even the narrowest one does. Working memory grows with the strip's width.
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

void convolve_in_strips(const ConvolutionKernel& kernel, const ConvolutionJob& job,
                        std::uint64_t widest) {
    // Strips of equal width, in whole 64-pixel groups where the budget allows.
    const std::uint64_t count = (job.width + widest - 1) / widest;
    std::uint64_t width = (job.width + count - 1) / count;
    width = std::min(widest, (width + 63) / 64 * 64);
    for (std::uint64_t first = 0; first < job.width; first += width) {
        ConvolutionJob strip = column_strip(job, first, std::min(width, job.width - first));
        // A row is finished once the last strip has been through it.
        if (first + strip.width < job.width) strip.row_done = nullptr;
        if (!kernel.function(strip)) convolve_plain_loop(strip);
    }
}

// The supported kernel after this one in the table, or nullptr.
const ConvolutionKernel* next_supported_kernel(const ConvolutionKernel* kernel) {
    bool after = false;
    for (const ConvolutionKernel& k : convolution_kernels()) {
        if (after && k.is_supported()) return &k;
        if (&k == kernel) after = true;
    }
    return nullptr;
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

void convolve_with_kernel(const ConvolutionKernel& kernel, const ConvolutionJob& job) {
    if (job.width == 0 || job.rows == 0) {
        convolve_plain_loop(job);
        return;
    }
    // A kernel that cannot hold even a narrow strip within the budget hands the job on to the
    // next supported one; the plain loop needs no working memory at all.
    for (const ConvolutionKernel* k = &kernel; k != nullptr; k = next_supported_kernel(k)) {
        if (const std::uint64_t widest = widest_strip(*k, job); widest != 0) {
            convolve_in_strips(*k, job, widest);
            return;
        }
    }
    convolve_plain_loop(job);
}
