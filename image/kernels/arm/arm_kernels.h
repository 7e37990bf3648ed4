// The NEON kernels of the 64-bit ARM build. Like the AMX and AVX-512 kernels they are compiled
// twice from the same source: in namespace `native` with the CPU's instructions, for the table
// (aarch64 only); and, for the tests only, in namespace `emulated` against SIMDe's portable
// NEON, so that their logic is tested on every machine, x86-64 included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"

#if defined(__aarch64__)
#define QUIVEL_HAVE_NEON_KERNELS 1
// FEAT_DotProd (UDOT), as the operating system reports it.
bool neon_dotprod_is_supported();
// Advanced SIMD, which every aarch64 CPU this build runs on has (its baseline code uses it).
bool neon_is_supported();
#endif

#define QUIVEL_DECLARE_NEON_KERNELS                                                          \
    bool convolve_neon_dotprod(const ConvolutionJob& job);                                   \
    std::uint64_t neon_dotprod_working_bytes(const ConvolutionJob& job);                     \
    bool convolve_neon(const ConvolutionJob& job);                                           \
    std::uint64_t neon_working_bytes(const ConvolutionJob& job);                             \
    /* Quotients of 32-bit sums as the NEON kernels form them; for tests. */                 \
    void divide_sums_neon(const std::int32_t* sums, std::size_t count, std::int64_t divisor, \
                          std::uint8_t* quotients);
#if defined(QUIVEL_HAVE_NEON_KERNELS)
namespace native {
QUIVEL_DECLARE_NEON_KERNELS
}
#endif
namespace emulated {
QUIVEL_DECLARE_NEON_KERNELS
}
#undef QUIVEL_DECLARE_NEON_KERNELS
