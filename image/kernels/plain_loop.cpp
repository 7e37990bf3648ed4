// The plain four-fold loop over a job: the fallback that needs no working memory.
#include <cstdint>

#include "image/kernels/convolution_kernels.h"
#include "image/kernels/kernel_support.h"

// Computes each output pixel as a direct sum over every matrix pixel, with a separate weight per
// channel. Sums are kept in 64 bits, so no matrix size overflows them, and no working memory is
// taken.
void convolve_plain_loop(const ConvolutionJob& job) {
    const auto width = static_cast<std::int64_t>(job.width);
    const auto height = static_cast<std::int64_t>(job.rows);
    // Matrix column mx lands on column x + mx - half_x. A width of 3 gives half 1, reaching
    // x-1..x+1; a width of 4 gives half 2, reaching x-2..x+1.
    const auto half_x = static_cast<std::int64_t>(job.matrix_width / 2);
    const auto half_y = static_cast<std::int64_t>(job.matrix_rows / 2);
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            std::int64_t blue = 0, green = 0, red = 0;
            for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
                const std::uint64_t sy =
                    clamp_index(y + static_cast<std::int64_t>(my) - half_y, job.rows);
                for (std::uint64_t mx = 0; mx < job.matrix_width; ++mx) {
                    const std::int64_t sx =
                        clamp_column(job, x + static_cast<std::int64_t>(mx) - half_x);
                    const std::uint8_t* p = job.input + sy * job.row_bytes + 3 * sx;
                    const std::uint8_t* m = job.matrix + my * job.matrix_row_bytes + 3 * mx;
                    // Bytes 0, 1, 2 are blue, green, red, each multiplied by the matrix pixel's
                    // weight for that same channel.
                    blue += p[0] * m[0];
                    green += p[1] * m[1];
                    red += p[2] * m[2];
                }
            }
            std::uint8_t* out = job.result + y * job.row_bytes + 3 * x;
            // Every product is non-negative, so the integer division rounds down before
            // clamp_to_byte.
            out[0] = clamp_to_byte(blue / job.divisor);
            out[1] = clamp_to_byte(green / job.divisor);
            out[2] = clamp_to_byte(red / job.divisor);
        }
        // Progress is reported once per finished output row, in row order.
        report_row(job, static_cast<std::uint64_t>(y));
    }
}
