// Runs one NEON kernel once on a noise picture, for bench/neon_whole_kernel_mca.sh, which counts
// the blocks it executes under qemu: a run with 0 calls counts everything but the kernel.
// Built by that script alone (static, for aarch64), with working memory from the heap.
//   neon_kernel_driver neon_dotprod|neon WIDTH ROWS MATRIX_SIDE CALLS [SHAPE]
// SHAPE keeps the matrix's weights only on a diagonal, the centre row or column, or the centre
// pixel: diagonal, centre_row, centre_column, single_pixel (default: all weights non-zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "image/kernels/arm/arm_kernels.h"
#include "image/kernels/kernel_support.h"

WorkingBytesTally& working_bytes_tally() {
    static WorkingBytesTally tally;
    return tally;
}

void* obtain_working_bytes(std::size_t bytes) {
    void* block = std::aligned_alloc(64, bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void release_working_bytes(void* block, std::size_t) { std::free(block); }

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) return 2;
    const char* shape = argc == 7 ? argv[6] : "dense";
    const bool dotprod = std::strcmp(argv[1], "neon_dotprod") == 0;
    const std::uint64_t width = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t rows = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t side = std::strtoull(argv[4], nullptr, 10);
    const int calls = std::atoi(argv[5]);
    const std::uint64_t row_bytes = (3 * width + 3) / 4 * 4;
    const std::uint64_t matrix_row_bytes = (3 * side + 3) / 4 * 4;
    std::vector<std::uint8_t> input(rows * row_bytes), result(input.size());
    std::vector<std::uint8_t> matrix(side * matrix_row_bytes);
    std::uint32_t state = 1;
    auto next = [&state] {
        return static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    };
    for (auto& b : input) b = next();
    std::int64_t brightness = 0;
    for (std::uint64_t i = 0; i < matrix.size(); ++i) {
        const std::uint64_t x = i % matrix_row_bytes / 3, y = i / matrix_row_bytes;
        const bool kept = std::strcmp(shape, "diagonal") == 0        ? x == y
                          : std::strcmp(shape, "centre_row") == 0    ? y == side / 2
                          : std::strcmp(shape, "centre_column") == 0 ? x == side / 2
                          : std::strcmp(shape, "single_pixel") == 0 ? x == side / 2 && y == side / 2
                                                                    : true;
        matrix[i] = kept ? static_cast<std::uint8_t>(next() | 1) : 0;
        if (i % matrix_row_bytes < 3 * side && i % 3 == 0) brightness += matrix[i];
    }
    ConvolutionJob job;
    job.input = input.data();
    job.width = width;
    job.rows = rows;
    job.row_bytes = row_bytes;
    job.matrix = matrix.data();
    job.matrix_width = side;
    job.matrix_rows = side;
    job.matrix_row_bytes = matrix_row_bytes;
    job.divisor = brightness;
    job.result = result.data();
    for (int i = 0; i < calls; ++i) {
        if (!(dotprod ? native::convolve_neon_dotprod(job) : native::convolve_neon(job))) return 1;
    }
    return 0;
}
