// The kernel table: which kernels exist, best first, and the choice among them. This is the
// one place that lists the kernels; what each needs of the CPU is asked of its family's
// detection (x86/cpu_features.cpp, arm/cpu_features.cpp).
#include <cstdint>

#include "image/kernels/arm/arm_kernels.h"
#include "image/kernels/convolution_kernels.h"
#include "image/kernels/x86/x86_kernels.h"

ConvolutionJob convolution_job(const PixelGrid& input, const PixelGrid& matrix,
                               std::int64_t divisor, std::uint8_t* result, RowDone row_done,
                               void* context) {
    ConvolutionJob job;
    job.input = input.pixels;
    job.width = input.width;
    job.rows = input.rows;
    job.row_bytes = input.row_bytes;
    job.matrix = matrix.pixels;
    job.matrix_width = matrix.width;
    job.matrix_rows = matrix.rows;
    job.matrix_row_bytes = matrix.row_bytes;
    job.divisor = divisor;
    job.result = result;
    job.row_done = row_done;
    job.context = context;
    return job;
}

namespace {

bool portable_is_supported() { return true; }

constexpr ConvolutionKernel kKernels[] = {
#if defined(QUIVEL_HAVE_X86_KERNELS)
    {"amx", amx_is_supported, native::convolve_amx, native::amx_working_bytes},
    {"avx512", avx512_is_supported, native::convolve_avx512, native::avx512_working_bytes},
    // Where AVX-512 with VNNI is there too, avx512 goes first: it keeps twice the sums in
    // registers, and CPUs with two 512-bit pipes give it twice the multiply-adds.
    {"avx_vnni", avx_vnni_is_supported, native::convolve_avx_vnni, native::avx_vnni_working_bytes},
    {"avx2", avx2_is_supported, convolve_avx2, avx2_working_bytes},
#endif
#if defined(QUIVEL_HAVE_NEON_KERNELS)
    {"neon_dotprod", neon_dotprod_is_supported, native::convolve_neon_dotprod,
     native::neon_dotprod_working_bytes},
    {"neon", neon_is_supported, native::convolve_neon, native::neon_working_bytes},
#endif
    {"portable", portable_is_supported, convolve_portable, portable_working_bytes},
};

}  // namespace

std::span<const ConvolutionKernel> convolution_kernels() { return kKernels; }

const ConvolutionKernel* find_convolution_kernel(std::string_view name) {
    for (const ConvolutionKernel& kernel : kKernels) {
        if (name == kernel.name) return &kernel;
    }
    return nullptr;
}

const ConvolutionKernel& chosen_convolution_kernel() {
    static const ConvolutionKernel& chosen = []() -> const ConvolutionKernel& {
        for (const ConvolutionKernel& kernel : kKernels) {
            if (kernel.is_supported()) return kernel;
        }
        return kKernels[std::size(kKernels) - 1];
    }();
    return chosen;
}
