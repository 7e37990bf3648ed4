// The definition of the result, written for obviousness: for every result pixel, every matrix
// pixel, with the source position clamped to the picture.
#include "tests/reference_convolution.h"

#include <algorithm>

// Adds each matrix pixel times the source pixel under it, per channel, then divides by divisor and
// caps at 255; divisor must not be zero. The pixel is written into result at the offset it has in
// input, so filler bytes stay as they were.
void reference_pixel(const PixelGrid& input, const PixelGrid& matrix, std::int64_t divisor,
                     std::uint64_t x, std::uint64_t y, std::uint8_t* result) {
    const auto width = static_cast<std::int64_t>(input.width);
    const auto height = static_cast<std::int64_t>(input.rows);
    // With an even width such as 2, half_x is 1: mx 0 reaches one column left and mx 1 is the
    // pixel itself, so nothing is read to the right.
    const auto half_x = static_cast<std::int64_t>(matrix.width / 2);
    const auto half_y = static_cast<std::int64_t>(matrix.rows / 2);
    std::int64_t sum[3] = {0, 0, 0};  // blue, green, red
    for (std::int64_t my = 0; my < static_cast<std::int64_t>(matrix.rows); ++my) {
        // Positions off the picture repeat the edge row; with y 0, my 0 and half_y 1, row -1
        // becomes row 0.
        const std::int64_t sy =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + my - half_y, 0, height - 1);
        for (std::int64_t mx = 0; mx < static_cast<std::int64_t>(matrix.width); ++mx) {
            const std::int64_t sx =
                std::clamp<std::int64_t>(static_cast<std::int64_t>(x) + mx - half_x, 0, width - 1);
            const std::uint8_t* p = input.pixels + sy * input.row_bytes + 3 * sx;
            const std::uint8_t* m = matrix.pixels + my * matrix.row_bytes + 3 * mx;
            for (int c = 0; c < 3; ++c) sum[c] += p[c] * m[c];
        }
    }
    std::uint8_t* out = result + y * input.row_bytes + 3 * x;
    for (int c = 0; c < 3; ++c) {
        // A pure blue weight of 255 with divisor 76 turns a blue of 255 into 65025 / 76 = 855,
        // which is capped to 255.
        out[c] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum[c] / divisor, 0, 255));
    }
}

void reference_convolution(const PixelGrid& input, const PixelGrid& matrix, std::int64_t divisor,
                           std::uint8_t* result) {
    for (std::uint64_t y = 0; y < input.rows; ++y) {
        for (std::uint64_t x = 0; x < input.width; ++x) {
            reference_pixel(input, matrix, divisor, x, y, result);
        }
    }
}
