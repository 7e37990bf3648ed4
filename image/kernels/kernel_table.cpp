// The kernel table: which kernels exist, what each needs of the CPU, and the choice among them.
// This is the one place that knows which instruction-set kernels are built.
#include <cstdint>

#include "image/kernels/convolution_kernels.h"
#include "image/kernels/neon_kernels.h"

#include "platform/os.h"

#if defined(QUIVEL_HAVE_AVX2_KERNEL)
#include <cpuid.h>
#endif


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

#if defined(QUIVEL_HAVE_AVX2_KERNEL)
struct CpuidLeaf7 {
    bool present = false;
    unsigned ebx = 0, ecx = 0, edx = 0;
};

CpuidLeaf7 cpuid_leaf7() {
    CpuidLeaf7 leaf;
    unsigned eax = 0;
    leaf.present = __get_cpuid_count(7, 0, &eax, &leaf.ebx, &leaf.ecx, &leaf.edx) != 0;
    return leaf;
}

// XCR0, the state components the operating system saves, less those it keeps from this
// process (platform/os.h); 0 when it does not say (no OSXSAVE).
std::uint64_t os_saved_state() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return 0;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return os_usable_state(static_cast<std::uint64_t>(high) << 32 | low);
}

// XCR0 bits: 1 SSE, 2 AVX, 5 opmask, 6 and 7 the upper ZMM registers, 17 and 18 the tiles.
constexpr std::uint64_t kYmmState = 0x6;
constexpr std::uint64_t kZmmState = 0xE6;
constexpr std::uint64_t kTileState = std::uint64_t{3} << 17;
constexpr unsigned kAvx512VnniBit = 1u << 11;  // CPUID.7.0 ECX

// AVX512F, BW and VL with the opmask and ZMM state saved: what the shared 512-bit row phases use.
bool has_avx512_rows(const CpuidLeaf7& leaf) {
    const unsigned needed = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
    return leaf.present && (leaf.ebx & needed) == needed &&
           (os_saved_state() & kZmmState) == kZmmState;
}

bool avx512_is_supported_now() {
    const CpuidLeaf7 leaf = cpuid_leaf7();
    return has_avx512_rows(leaf) && (leaf.ecx & kAvx512VnniBit) != 0;
}

bool amx_is_supported_now() {
    const CpuidLeaf7 leaf = cpuid_leaf7();
    // CPUID.7.0 EDX bits 24 (AMX-TILE) and 25 (AMX-INT8); g++ and clang name them differently.
    const unsigned amx = 1u << 24 | 1u << 25;
    return has_avx512_rows(leaf) && (leaf.edx & amx) == amx &&
           (os_saved_state() & kTileState) == kTileState;
}
#endif

constexpr ConvolutionKernel kKernels[] = {
#if defined(QUIVEL_HAVE_AVX2_KERNEL)
    {"amx", amx_is_supported, native::convolve_amx, native::amx_working_bytes},
    {"avx512", avx512_is_supported, native::convolve_avx512, native::avx512_working_bytes},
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

#if defined(QUIVEL_HAVE_AVX2_KERNEL)
bool avx2_is_supported() {
    static const bool supported = [] {
        const CpuidLeaf7 leaf = cpuid_leaf7();
        return (os_saved_state() & kYmmState) == kYmmState && leaf.present &&
               (leaf.ebx & bit_AVX2) != 0;
    }();
    return supported;
}

bool avx512_is_supported() {
    static const bool supported = avx512_is_supported_now();
    return supported;
}

bool amx_is_supported() {
    static const bool supported = amx_is_supported_now();
    return supported;
}
#endif

#if defined(QUIVEL_HAVE_NEON_KERNELS)
bool neon_dotprod_is_supported() {
    static const bool supported = os_reports_arm_dotprod();
    return supported;
}

bool neon_is_supported() { return true; }
#endif

std::span<const ConvolutionKernel> convolution_kernels() { return kKernels; }

const ConvolutionKernel* find_convolution_kernel(std::string_view name) {
    for (const ConvolutionKernel& kernel : kKernels) {
        if (name == kernel.name) return &kernel;
    }
    return nullptr;
}

const ConvolutionKernel& chosen_convolution_kernel() {
    static const ConvolutionKernel& chosen = [] () -> const ConvolutionKernel& {
        for (const ConvolutionKernel& kernel : kKernels) {
            if (kernel.is_supported()) return kernel;
        }
        return kKernels[std::size(kKernels) - 1];
    }();
    return chosen;
}

