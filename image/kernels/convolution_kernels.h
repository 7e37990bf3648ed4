// The kernels behind convolve_image: the job they share, the table they are chosen from, and
// the exact division they use. Tests and the benchmark pick kernels from the table by name.
//
// The AMX and AVX-512 kernels are compiled twice from the same source: in namespace `native`
// with the CPU's instructions, for the table; and, for the tests only, in namespace `emulated`
// against a model of the tiles and a portable rendering of the AVX-512 intrinsics, so that
// their logic is tested on CPUs that cannot run them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "image/matrix_convolution.h"

// One convolution as plain pointers and sizes: this record crosses into separately compiled
// kernel code, so it carries nothing with code of its own.
//
// A job may be one column strip of a wider image (see convolve_with_kernel): input and result
// then point at the strip's first column, width counts the strip's result columns, and the
// image goes on for columns_left columns before the strip and columns_right after it. A source
// column x + mx - matrix_width / 2 is clamped to -columns_left .. width + columns_right - 1,
// the edges of the whole image, and may be read anywhere in that span.
struct ConvolutionJob {
    const std::uint8_t* input = nullptr;
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
    std::uint64_t row_bytes = 0;
    const std::uint8_t* matrix = nullptr;
    std::uint64_t matrix_width = 0;
    std::uint64_t matrix_rows = 0;
    std::uint64_t matrix_row_bytes = 0;
    std::int64_t divisor = 1;  // > 0
    std::uint8_t* result = nullptr;
    RowDone row_done = nullptr;
    void* context = nullptr;
    std::uint64_t columns_left = 0;
    std::uint64_t columns_right = 0;
};

ConvolutionJob convolution_job(const PixelGrid& input, const PixelGrid& matrix,
                               std::int64_t divisor, std::uint8_t* result, RowDone row_done,
                               void* context);

// Writes every result pixel and reports every row. Returns false, having written nothing and
// reported nothing, when its working memory cannot be obtained.
using KernelFunction = bool (*)(const ConvolutionJob& job);

// The bytes of working memory a kernel would obtain for a job; the table keeps it within
// kWorkingBytesBudget by giving wide images to the kernel in column strips.
using WorkingBytesFunction = std::uint64_t (*)(const ConvolutionJob& job);

struct ConvolutionKernel {
    const char* name;
    bool (*is_supported)();
    KernelFunction function;
    WorkingBytesFunction working_bytes;
};

// Working memory a kernel may hold beyond the blocks of the run (input, matrix, result), so
// that the whole run stays within 2 x input pixel bytes + matrix pixel bytes + 16 MiB.
inline constexpr std::uint64_t kWorkingBytesBudget = std::uint64_t{8} << 20;

// Best first; the last entry is portable and always supported.
std::span<const ConvolutionKernel> convolution_kernels();

// The entry of that name, or nullptr when there is none.
const ConvolutionKernel* find_convolution_kernel(std::string_view name);

// The first supported entry, chosen on the first call.
const ConvolutionKernel& chosen_convolution_kernel();

// Runs the kernel (which must be supported) within kWorkingBytesBudget: in column strips when
// the image is too wide for it, or else by the next supported kernel of the table. Without
// working memory it falls back to the plain loop, which needs none.
void convolve_with_kernel(const ConvolutionKernel& kernel, const ConvolutionJob& job);

// The job for columns first .. first + width - 1 of a job's columns.
ConvolutionJob column_strip(const ConvolutionJob& job, std::uint64_t first, std::uint64_t width);

// The plain four-fold loop over the job, needing no working memory.
void convolve_plain_loop(const ConvolutionJob& job);

// The portable kernel, the table's last entry.
bool convolve_portable(const ConvolutionJob& job);
std::uint64_t portable_working_bytes(const ConvolutionJob& job);

// Up to this many matrix pixels a channel sum fits a signed 32-bit integer:
// 33,025 x 255 x 255 = 2,147,450,625 < 2^31 - 1. Larger matrices sum in 64 bits.
inline constexpr std::uint64_t kMaxMatrixPixelsFor32BitSums = 33025;
inline constexpr std::int64_t kMaxSum32 = 2147450625;

// Exact truncating division of a sum 0 <= n < 2^31 by a divisor d >= 1, by multiplication:
//   floor(n / d) == trunc((n + 0.5) * r), r = 1.0 / d rounded to the nearest double.
// Why it is exact: let n = q d + s with 0 <= s < d. The true value t = (n + 0.5) / d is
// q + (s + 0.5) / d, so it lies at least 0.5 / d away from every integer. n + 0.5 < 2^32 is
// exact in a double; r and the product each add a relative error of at most 2^-53, so the
// computed value is off by at most t x 2^-52 (plus a negligible 2^-106 term) <= (2^31 / d) x
// 2^-52 = 2^-21 / d, far less than 0.5 / d. Truncating the computed value therefore gives q.
// Kernels saturate q to 255 afterwards.
inline double sum_reciprocal(std::int64_t divisor) { return 1.0 / static_cast<double>(divisor); }

// Clamped quotients of count 32-bit sums (each 0 <= n <= kMaxSum32) by divisor, as the
// portable kernel forms them; for tests.
void divide_sums_portable(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                          std::uint8_t* quotients);

#if defined(__x86_64__) || defined(__i386__)
#define QUIVEL_HAVE_AVX2_KERNEL 1
// True when the CPU has AVX2 and the operating system saves the YMM registers.
bool avx2_is_supported();
bool convolve_avx2(const ConvolutionJob& job);
std::uint64_t avx2_working_bytes(const ConvolutionJob& job);
// The AVX2 kernel's divisions, as divide_sums_portable; for tests. The small one is exact for
// sums up to kMaxSumForFloatDivision and serves matrices of up to 64 pixels.
void divide_sums_avx2(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                      std::uint8_t* quotients);
void divide_small_sums_avx2(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                            std::uint8_t* quotients);
inline constexpr std::int64_t kMaxSumForFloatDivision = 64 * 255 * 255;

// AVX512F, BW, VL and VNNI, with the opmask and ZMM state saved.
bool avx512_is_supported();
// AMX-TILE and AMX-INT8 with the tile state saved and granted to this process, and what
// avx512_is_supported needs but VNNI.
bool amx_is_supported();

#define QUIVEL_DECLARE_WIDE_KERNELS                                                         \
    bool convolve_amx(const ConvolutionJob& job);                                          \
    std::uint64_t amx_working_bytes(const ConvolutionJob& job);                            \
    /* The AMX kernel's two formulations, which it chooses between by the matrix's size; */ \
    /* tests and the benchmark force them. Input tiles: the input's windows are the A */    \
    /* tile. Weight tiles: the weights are, for large matrices; a job that they cannot */   \
    /* hold (see amx_weight_tiles_hold) goes to the input tiles. */                         \
    bool convolve_amx_input_tiles(const ConvolutionJob& job);                              \
    std::uint64_t amx_input_tiles_working_bytes(const ConvolutionJob& job);                \
    bool convolve_amx_weight_tiles(const ConvolutionJob& job);                             \
    std::uint64_t amx_weight_tiles_working_bytes(const ConvolutionJob& job);               \
    bool amx_weight_tiles_hold(const ConvolutionJob& job);                                 \
    /* Which one convolve_amx runs the job by. */                                         \
    bool amx_chooses_weight_tiles(const ConvolutionJob& job);                              \
    bool convolve_avx512(const ConvolutionJob& job);                                       \
    std::uint64_t avx512_working_bytes(const ConvolutionJob& job);                         \
    /* Quotients of 32-bit sums as the AMX and AVX-512 kernels form them, for any matrix */ \
    /* and for matrices of up to 64 pixels; for tests. */                                  \
    void divide_sums_avx512(const std::int32_t* sums, std::size_t count, std::int64_t divisor, \
                            std::uint8_t* quotients);                                      \
    void divide_small_sums_avx512(const std::int32_t* sums, std::size_t count,             \
                                  std::int64_t divisor, std::uint8_t* quotients);          \
    /* The same for the unsigned sums of the AMX kernel's weight tiles, n < 2^32, and */     \
    /* divisors up to (2^32 - 1) / 255. */                                                 \
    void divide_unsigned_sums_avx512(const std::uint32_t* sums, std::size_t count,         \
                                     std::int64_t divisor, std::uint8_t* quotients);       \
    /* One multiply-add of a 16 x 16 tile of 32-bit sums c (row-major) with 16 x 64 bytes a */ \
    /* and b, through the tile layer; for tests. */                                        \
    void multiply_add_tiles(std::int32_t* c, const std::uint8_t* a, const std::uint8_t* b);
namespace native {
QUIVEL_DECLARE_WIDE_KERNELS
}
namespace emulated {
QUIVEL_DECLARE_WIDE_KERNELS
}
#undef QUIVEL_DECLARE_WIDE_KERNELS
#endif
