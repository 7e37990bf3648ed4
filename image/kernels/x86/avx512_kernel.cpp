// The AVX-512 kernel, for CPUs with VNNI but no AMX: the byte dot-product kernel
// (vnni_kernel.h) on 512-bit registers. Built twice (see x86_kernels.h): with the instructions
// for the table, and against SIMDe's portable AVX-512 for the tests.
#include "image/kernels/x86/x86_kernels.h"

#if defined(QUIVEL_HAVE_X86_KERNELS)

#include "image/kernels/x86/vnni_kernel.h"

namespace QUIVEL_ISA_NAMESPACE {

bool convolve_avx512(const ConvolutionJob& job) { return convolve_vnni(job); }

std::uint64_t avx512_working_bytes(const ConvolutionJob& job) { return vnni_working_bytes(job); }

void divide_sums_avx512(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                        std::uint8_t* quotients) {
    divide_sums_for(sums, count, divisor, kMaxMatrixPixelsFor32BitSums, quotients);
}

void divide_small_sums_avx512(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                              std::uint8_t* quotients) {
    divide_sums_for(sums, count, divisor, kMaxSumForFloatDivision / (255 * 255), quotients);
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
