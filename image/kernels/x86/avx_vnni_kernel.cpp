// The AVX-VNNI kernel, for CPUs with VEX-encoded VPDPBUSD on 256-bit registers and no AVX-512
// (Intel's client cores since Alder Lake, and its E-core Xeons): the byte dot-product kernel
// (vnni_kernel.h) on 256-bit registers. Built three times: VEX-encoded for the table; for the
// tests, EVEX-encoded (QUIVEL_VNNI_EVEX, namespace evex), which AVX-512 CPUs without AVX-VNNI
// run, and against SIMDe.
#include "image/kernels/x86/x86_kernels.h"

#if defined(QUIVEL_HAVE_X86_KERNELS)

#define QUIVEL_VNNI_YMM
#include "image/kernels/x86/vnni_kernel.h"

namespace QUIVEL_ISA_NAMESPACE {

bool convolve_avx_vnni(const ConvolutionJob& job) { return convolve_vnni(job); }

std::uint64_t avx_vnni_working_bytes(const ConvolutionJob& job) { return vnni_working_bytes(job); }

void divide_sums_avx_vnni(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                          std::uint8_t* quotients) {
    divide_sums_for(sums, count, divisor, kMaxMatrixPixelsFor32BitSums, quotients);
}

void divide_small_sums_avx_vnni(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                                std::uint8_t* quotients) {
    divide_sums_for(sums, count, divisor, kMaxSumForFloatDivision / (255 * 255), quotients);
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
