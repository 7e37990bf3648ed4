// The convolution's public entry: the brightness divisor, and the result pixels by the kernel
// the CPU runs best.
#include "image/matrix_convolution.h"

#include "image/kernels/convolution_kernels.h"

PixelGrid pixel_grid(const ImageFile& image) {
    const PixelGeometry g = pixel_geometry(image.header);
    return PixelGrid{g, pixel_block_bytes(image)};
}

std::int64_t matrix_brightness(const PixelGrid& matrix) {
    std::int64_t red = 0, green = 0, blue = 0;
    for (std::uint64_t my = 0; my < matrix.rows; ++my) {
        const std::uint8_t* row = matrix.pixels + my * matrix.row_bytes;
        for (std::uint64_t mx = 0; mx < matrix.width; ++mx) {
            // Each pixel's bytes are stored blue, green, red, so offset 0 is blue and offset 2 is
            // red.
            blue += row[3 * mx];
            green += row[3 * mx + 1];
            red += row[3 * mx + 2];
        }
    }
    // The integer division truncates: a matrix whose only light is one pixel with blue 3 gives (3
    // x 3) / 10 = 0, too dark to divide by.
    return (3 * (red + blue) + 4 * green) / 10;
}

void convolve_image(const PixelGrid& input, const PixelGrid& matrix, std::int64_t divisor,
                    std::uint8_t* result, RowDone row_done, void* context) {
    // The same job goes to whichever kernel the CPU runs best.
    convolve_with_kernel(chosen_convolution_kernel(),
                         convolution_job(input, matrix, divisor, result, row_done, context));
}
