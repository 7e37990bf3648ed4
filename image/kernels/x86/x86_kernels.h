// The x86-64 kernels: what the CPU offers them, and their entry points. Only the table
// (kernel_table.cpp), the tests and the benchmark include this.
//
// The AMX, AVX-512 and AVX-VNNI kernels are compiled twice from the same source: in namespace
// `native` with the CPU's instructions, for the table; and, for the tests only, in namespace
// `emulated` against a model of the tiles and SIMDe's portable AVX-512, so that their logic is
// tested on CPUs that cannot run them. The AVX-VNNI kernel is also built EVEX-encoded for the
// tests, in namespace `evex`, which AVX-512 CPUs run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/kernels/convolution_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define QUIVEL_HAVE_X86_KERNELS 1

// What CPUID reports and what the operating system lets this process use (XCR0 less what it
// keeps back), as read once at start. Plain values, so that tests can describe any CPU.
struct X86CpuState {
    bool leaf7_present = false;
    unsigned leaf1_ecx = 0;                                // CPUID.1 ECX
    unsigned leaf7_ebx = 0, leaf7_ecx = 0, leaf7_edx = 0;  // CPUID.(7, 0)
    unsigned leaf7_1_eax = 0, leaf7_1_edx = 0;             // CPUID.(7, 1)
    std::uint64_t usable_state = 0;                        // XCR0 bits this process may use
};

// What each kernel needs, judged from a state.
struct X86Features {
    bool avx2 = false;    // AVX2 with the YMM state saved
    bool avx512 = false;  // AVX512F, BW, VL and VNNI with the opmask and ZMM state saved
    bool amx = false;     // AMX-TILE and AMX-INT8 with the tile state granted, and AVX512F, BW, VL
    bool avx512_vbmi = false;  // AVX512-VBMI with the ZMM state: what the AMX weight tiles add
    bool avx_vnni = false;     // AVX-VNNI, AVX2 and FMA with the YMM state saved
};

X86CpuState read_x86_cpu_state();
X86Features x86_features(const X86CpuState& state);

// The features of this CPU and operating system, read on the first call.
const X86Features& this_cpu_x86_features();

// Whether the table's kernel of that name runs on a CPU with these features; true for the
// kernels that need none.
bool x86_kernel_runs_on(const char* name, const X86Features& features);

bool avx2_is_supported();
bool avx512_is_supported();
bool amx_is_supported();
bool avx_vnni_is_supported();

bool convolve_avx2(const ConvolutionJob& job);
std::uint64_t avx2_working_bytes(const ConvolutionJob& job);
// The AVX2 kernel's divisions, as divide_sums_portable; for tests. The small one is exact for
// sums up to kMaxSumForFloatDivision and serves matrices of up to 64 pixels.
void divide_sums_avx2(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                      std::uint8_t* quotients);
void divide_small_sums_avx2(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                            std::uint8_t* quotients);
inline constexpr std::int64_t kMaxSumForFloatDivision = 64 * 255 * 255;

#define QUIVEL_DECLARE_WIDE_KERNELS                                                            \
    bool convolve_amx(const ConvolutionJob& job);                                              \
    std::uint64_t amx_working_bytes(const ConvolutionJob& job);                                \
    /* The AMX kernel's two formulations, which it chooses between by the matrix's size; */    \
    /* tests and the benchmark force them. Input tiles: the input's windows are the A */       \
    /* tile. Weight tiles: the weights are, for large matrices. Each declines the jobs it */   \
    /* cannot hold. */                                                                         \
    bool convolve_amx_input_tiles(const ConvolutionJob& job);                                  \
    std::uint64_t amx_input_tiles_working_bytes(const ConvolutionJob& job);                    \
    bool convolve_amx_weight_tiles(const ConvolutionJob& job);                                 \
    std::uint64_t amx_weight_tiles_working_bytes(const ConvolutionJob& job);                   \
    bool amx_weight_tiles_hold(const ConvolutionJob& job);                                     \
    /* Which one convolve_amx runs the job by. */                                              \
    bool amx_chooses_weight_tiles(const ConvolutionJob& job);                                  \
    bool convolve_avx512(const ConvolutionJob& job);                                           \
    std::uint64_t avx512_working_bytes(const ConvolutionJob& job);                             \
    /* Quotients of 32-bit sums as the AMX and AVX-512 kernels form them, for any matrix */    \
    /* and for matrices of up to 64 pixels; for tests. */                                      \
    void divide_sums_avx512(const std::int32_t* sums, std::size_t count, std::int64_t divisor, \
                            std::uint8_t* quotients);                                          \
    void divide_small_sums_avx512(const std::int32_t* sums, std::size_t count,                 \
                                  std::int64_t divisor, std::uint8_t* quotients);              \
    /* The same for the unsigned sums of the AMX kernel's weight tiles, n < 2^32, and */       \
    /* divisors up to (2^32 - 1) / 255. */                                                     \
    void divide_unsigned_sums_avx512(const std::uint32_t* sums, std::size_t count,             \
                                     std::int64_t divisor, std::uint8_t* quotients);           \
    /* One multiply-add of a 16 x 16 tile of 32-bit sums c (row-major) with 16 x 64 bytes a */ \
    /* and b, through the tile layer; for tests. */                                            \
    void multiply_add_tiles(std::int32_t* c, const std::uint8_t* a, const std::uint8_t* b);    \
    QUIVEL_DECLARE_AVX_VNNI_KERNEL
/* The AVX-VNNI kernel, and its divisions as the AVX-512 kernel's, for tests. */
#define QUIVEL_DECLARE_AVX_VNNI_KERNEL                                                           \
    bool convolve_avx_vnni(const ConvolutionJob& job);                                           \
    std::uint64_t avx_vnni_working_bytes(const ConvolutionJob& job);                             \
    void divide_sums_avx_vnni(const std::int32_t* sums, std::size_t count, std::int64_t divisor, \
                              std::uint8_t* quotients);                                          \
    void divide_small_sums_avx_vnni(const std::int32_t* sums, std::size_t count,                 \
                                    std::int64_t divisor, std::uint8_t* quotients);
namespace native {
QUIVEL_DECLARE_WIDE_KERNELS
}
namespace emulated {
QUIVEL_DECLARE_WIDE_KERNELS
}
namespace evex {
QUIVEL_DECLARE_AVX_VNNI_KERNEL
}
#undef QUIVEL_DECLARE_WIDE_KERNELS
#undef QUIVEL_DECLARE_AVX_VNNI_KERNEL
#endif
