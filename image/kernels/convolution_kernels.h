// The kernels behind convolve_image: the job they share, the table they are chosen from, the
// one way a job goes through that table, and the exact division they use. The kernels of each
// CPU family are declared beside their code (x86/x86_kernels.h, arm/arm_kernels.h); tests and
// the benchmark pick kernels from the table by name.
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

// Writes every result pixel and reports every row of a job that has pixels (the table never
// hands a kernel an empty one). Returns false, having written nothing and reported nothing,
// when it declines the job: a shape it does not handle, or working memory it cannot obtain.
// A kernel never hands a job to another kernel; the table walks on (convolve_with_kernel).
using KernelFunction = bool (*)(const ConvolutionJob& job);

// The bytes of working memory a kernel would obtain for a job, or kJobDeclined for a job it
// does not take; the table keeps it within kWorkingBytesBudget by giving wide images to the
// kernel in column strips.
using WorkingBytesFunction = std::uint64_t (*)(const ConvolutionJob& job);
inline constexpr std::uint64_t kJobDeclined = UINT64_MAX;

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

// Runs the job from the kernel (which must be supported) down the table within
// kWorkingBytesBudget: in column strips when the image is too wide for the kernel; by the next
// supported kernel when it declines the job, cannot hold even a narrow strip, or cannot obtain
// its working memory; by the plain loop, which needs none, when no kernel is left. An image
// without pixels only reports its rows.
void convolve_with_kernel(const ConvolutionKernel& kernel, const ConvolutionJob& job);

// The same down any table holding kernel; for tests, whose tables hold kernels of their own.
void convolve_with_table(std::span<const ConvolutionKernel> table, const ConvolutionKernel& kernel,
                         const ConvolutionJob& job);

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
