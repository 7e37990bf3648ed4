// Every kernel the machine supports against the plain loop, byte for byte over the whole
// result block; the kernel table; the exact division over its whole range.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "image/bmp_file.h"
#include "image/kernels/arm/arm_kernels.h"
#include "image/kernels/convolution_kernels.h"
#include "image/kernels/exact_division.h"
#include "image/kernels/kernel_support.h"
#include "image/kernels/multiply_high_division.h"
#include "image/kernels/x86/x86_kernels.h"
#include "image/matrix_convolution.h"
#include "tests/reference_convolution.h"

// Test names and failures show a kernel by its name.
void PrintTo(const ConvolutionKernel& kernel, std::ostream* out) { *out << kernel.name; }

namespace {

// A pixel block sized exactly as a file may hold it: the last row's filler is missing, so a
// read or write past the last pixel is a heap overflow that AddressSanitizer reports.
struct Grid {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0, rows = 0, row_bytes = 0;
    PixelGrid view() const { return PixelGrid{{width, rows, row_bytes}, bytes.data()}; }
};

Grid make_grid(std::uint64_t width, std::uint64_t rows) {
    Grid g;
    g.width = width;
    g.rows = rows;
    g.row_bytes = bmp_row_bytes(width);
    const std::uint64_t size = rows == 0 ? 0 : (rows - 1) * g.row_bytes + 3 * width;
    g.bytes.assign(size, 0);
    return g;
}

// The sparse matrix fills keep random weights on a shape and zero elsewhere: a diagonal line,
// the centre row, the centre column, the centre pixel, a disc, and `gaps`: whole zero rows and
// zero runs inside the rows, at different places in each channel. `white_gap` is white but for
// taps 4 .. 7 of every row: the largest sums around a zero group inside each row.
enum class Fill {
    random,
    white,
    sparse,
    shift,
    pure_blue,
    diagonal,
    centre_row,
    centre_column,
    centre_pixel,
    disc,
    gaps,
    dim,  // every byte 1 .. 7
    white_gap
};

// Whether a sparse fill keeps the weight at x, y of channel c in a width x rows matrix.
bool keeps(Fill how, std::uint64_t x, std::uint64_t y, int c, std::uint64_t width,
           std::uint64_t rows) {
    const auto dx = static_cast<std::int64_t>(2 * x + 1) - static_cast<std::int64_t>(width);
    const auto dy = static_cast<std::int64_t>(2 * y + 1) - static_cast<std::int64_t>(rows);
    const auto radius = static_cast<std::int64_t>(std::min(width, rows));
    switch (how) {
        case Fill::diagonal: return x * std::max<std::uint64_t>(rows - 1, 1) == y * (width - 1);
        case Fill::centre_row: return y == rows / 2;
        case Fill::centre_column: return x == width / 2;
        case Fill::centre_pixel: return x == width / 2 && y == rows / 2;
        case Fill::disc: return dx * dx + dy * dy <= radius * radius;
        case Fill::gaps:
            if (y % 3 == static_cast<std::uint64_t>(c)) return false;
            return c == 0 ? (x / 4) % 2 == 0 : c == 1 ? (x / 2) % 3 != 1 : x % 5 == 3;
        default: return true;
    }
}

// Filler bytes get random values too, so a kernel that writes them shows up.
void fill(Grid& g, Fill how, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : g.bytes) b = static_cast<std::uint8_t>(byte(rng));
    for (std::uint64_t y = 0; y < g.rows; ++y) {
        for (std::uint64_t x = 0; x < g.width; ++x) {
            std::uint8_t* p = g.bytes.data() + y * g.row_bytes + 3 * x;
            for (int c = 0; c < 3; ++c) {
                switch (how) {
                    case Fill::random: break;
                    case Fill::white: p[c] = 255; break;
                    case Fill::sparse:
                        if (byte(rng) < 200) p[c] = 0;
                        break;
                    case Fill::shift: p[c] = x == 0 && y == 0 ? 255 : 0; break;
                    case Fill::pure_blue: p[c] = c == 0 ? 255 : 0; break;
                    case Fill::dim: p[c] = static_cast<std::uint8_t>(1 + p[c] % 7); break;
                    case Fill::white_gap: p[c] = x / 4 == 1 ? 0 : 255; break;
                    default:
                        if (!keeps(how, x, y, c, g.width, g.rows)) p[c] = 0;
                        break;
                }
            }
        }
    }
}

struct Case {
    std::uint64_t width, rows, matrix_width, matrix_rows;
    Fill image = Fill::random;
    Fill matrix = Fill::random;
    // Divisor as a fraction of the matrix brightness, to move results across the clamp.
    double divisor_scale = 1.0;
    std::int64_t divisor = 0;  // when not 0, the divisor itself
};

std::string describe(const Case& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.rows) + " image, " +
           std::to_string(c.matrix_width) + "x" + std::to_string(c.matrix_rows) +
           " matrix, fills " + std::to_string(static_cast<int>(c.image)) + "/" +
           std::to_string(static_cast<int>(c.matrix)) + ", divisor scale " +
           std::to_string(c.divisor_scale);
}

void record_row(std::uint64_t rows_left, void* context) {
    static_cast<std::vector<std::uint64_t>*>(context)->push_back(rows_left);
}

// Runs one case through the kernel and the oracle from the same starting block (the input's
// copy, as the driver makes it) and reports the first differing byte. With a strip width, the
// kernel sees the image one column strip at a time, and only the last strip reports rows.
// A case's images, its divisor, and the oracle's result from the input's copy, as the driver
// makes it.
struct ReferenceRun {
    Grid input, matrix;
    std::int64_t divisor = 1;
    std::vector<std::uint8_t> expected;
};

ReferenceRun reference_run(const Case& c, std::uint32_t seed) {
    std::mt19937 rng(seed);
    ReferenceRun run;
    run.input = make_grid(c.width, c.rows);
    run.matrix = make_grid(c.matrix_width, c.matrix_rows);
    fill(run.input, c.image, rng);
    fill(run.matrix, c.matrix, rng);
    const std::int64_t brightness = matrix_brightness(run.matrix.view());
    run.divisor = c.divisor != 0 ? c.divisor
                                 : std::max<std::int64_t>(
                                       1, static_cast<std::int64_t>(brightness * c.divisor_scale));
    run.expected = run.input.bytes;
    reference_convolution(run.input.view(), run.matrix.view(), run.divisor, run.expected.data());
    return run;
}

void expect_same_as_reference(const ConvolutionKernel& kernel, const Case& c, std::uint32_t seed,
                              std::uint64_t strip_width = 0) {
    const ReferenceRun run = reference_run(c, seed);
    const Grid& input = run.input;
    const Grid& matrix = run.matrix;
    const std::int64_t divisor = run.divisor;
    const std::vector<std::uint8_t>& expected = run.expected;
    std::vector<std::uint8_t> actual = input.bytes;
    std::vector<std::uint64_t> rows_reported;
    const ConvolutionJob job = convolution_job(input.view(), matrix.view(), divisor, actual.data(),
                                               record_row, &rows_reported);
    if (c.width == 0 || c.rows == 0) {
        // Kernels are never given an image without pixels; the table reports its rows.
        convolve_with_table(std::span(&kernel, 1), kernel, job);
    }
    const std::uint64_t step = strip_width == 0 ? c.width : strip_width;
    for (std::uint64_t first = 0; first < c.width && c.rows != 0; first += step) {
        ConvolutionJob strip = column_strip(job, first, std::min(step, c.width - first));
        if (first + strip.width < c.width) strip.row_done = nullptr;
        if (kernel.function(strip)) continue;
        // A shape the kernel declines goes on down the table; it must have said so beforehand.
        if (kernel.working_bytes(strip) != kJobDeclined) {
            ADD_FAILURE() << "kernel could not obtain its working memory";
        }
        convolve_plain_loop(strip);
    }

    ASSERT_EQ(rows_reported.size(), c.rows) << describe(c);
    for (std::uint64_t y = 0; y < c.rows; ++y)
        ASSERT_EQ(rows_reported[y], c.rows - y) << describe(c);
    const auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (diff.first != expected.end()) {
        const auto at = static_cast<std::uint64_t>(diff.first - expected.begin());
        const std::uint64_t row = at / input.row_bytes;
        const std::uint64_t in_row = at % input.row_bytes;
        ADD_FAILURE() << describe(c) << ", divisor " << divisor << ": first difference in row "
                      << row << ", byte " << in_row << " (pixel " << in_row / 3 << ", channel "
                      << in_row % 3 << "): expected " << int(*diff.first) << ", got "
                      << int(*diff.second);
    }
}

// Every kernel of the table, whether or not this CPU runs it (those it cannot run skip, so the
// list of tests is the same on every CPU), and the AMX, AVX-512 and NEON kernels through their
// models, which run on any CPU.
std::vector<ConvolutionKernel> kernels_under_test() {
    std::vector<ConvolutionKernel> kernels(convolution_kernels().begin(),
                                           convolution_kernels().end());
    auto always = [] { return true; };
    kernels.push_back({"neon_dotprod_emulated", always, emulated::convolve_neon_dotprod,
                       emulated::neon_dotprod_working_bytes});
    kernels.push_back(
        {"neon_emulated", always, emulated::convolve_neon, emulated::neon_working_bytes});
#if defined(QUIVEL_HAVE_X86_KERNELS)
    kernels.push_back({"amx_model", always, emulated::convolve_amx, emulated::amx_working_bytes});
    // The AMX kernel's two formulations, each forced whatever the matrix's size.
    kernels.push_back({"amx_input_tiles", amx_is_supported, native::convolve_amx_input_tiles,
                       native::amx_input_tiles_working_bytes});
    kernels.push_back({"amx_weight_tiles", amx_is_supported, native::convolve_amx_weight_tiles,
                       native::amx_weight_tiles_working_bytes});
    kernels.push_back({"amx_input_tiles_model", always, emulated::convolve_amx_input_tiles,
                       emulated::amx_input_tiles_working_bytes});
    kernels.push_back({"amx_weight_tiles_model", always, emulated::convolve_amx_weight_tiles,
                       emulated::amx_weight_tiles_working_bytes});
    kernels.push_back(
        {"avx512_emulated", always, emulated::convolve_avx512, emulated::avx512_working_bytes});
    // The AVX-VNNI kernel EVEX-encoded, as AVX-512 CPUs run it, and through SIMDe.
    kernels.push_back({"avx_vnni_evex", avx512_is_supported, evex::convolve_avx_vnni,
                       evex::avx_vnni_working_bytes});
    kernels.push_back({"avx_vnni_emulated", always, emulated::convolve_avx_vnni,
                       emulated::avx_vnni_working_bytes});
#endif
    return kernels;
}

class KernelTest : public testing::TestWithParam<ConvolutionKernel> {
protected:
    void SetUp() override {
        if (!kernel().is_supported()) {
            GTEST_SKIP() << kernel().name << " needs instructions or state that this CPU and "
                         << "operating system do not offer";
        }
    }
    const ConvolutionKernel& kernel() const { return GetParam(); }
};

TEST_P(KernelTest, EveryWidthAndShortHeightsAroundTheVectorSize) {
    // Up to two 32-pixel tiles and one pixel, with a matrix that reaches across tile edges.
    for (std::uint64_t width = 1; width <= 65; ++width) {
        for (std::uint64_t rows = 1; rows <= 5; ++rows) {
            expect_same_as_reference(kernel(), {width, rows, 3, 3},
                                     static_cast<std::uint32_t>(width * 7 + rows));
            expect_same_as_reference(kernel(), {width, rows, 5, 2},
                                     static_cast<std::uint32_t>(width * 11 + rows));
            expect_same_as_reference(kernel(), {width, rows, 1, 1},
                                     static_cast<std::uint32_t>(width * 13 + rows));
            expect_same_as_reference(kernel(), {width, rows, 8, 9},
                                     static_cast<std::uint32_t>(width * 17 + rows));
        }
    }
}

TEST_P(KernelTest, MatrixShapes) {
    const Case cases[] = {
        {17, 9, 1, 1},   {17, 9, 1, 7}, {17, 9, 7, 1},    {17, 9, 2, 2},  {40, 11, 4, 6},
        {33, 8, 6, 3},   {3, 2, 9, 7},  {5, 1, 40, 1},    {1, 1, 5, 5},   {2, 30, 3, 12},
        {70, 6, 31, 31}, {9, 4, 64, 2}, {100, 3, 15, 15}, {1, 40, 1, 33}, {37, 5, 8, 8},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) expect_same_as_reference(kernel(), c, seed++);
}

TEST_P(KernelTest, KnownMatrices) {
    const Case cases[] = {
        // The shifting matrix: black but for a white first stored pixel.
        {13, 6, 3, 3, Fill::random, Fill::shift},
        {40, 3, 3, 3, Fill::random, Fill::shift},
        // Pure blue 1 x 1: red and green become 0, blue scales past the clamp.
        {35, 4, 1, 1, Fill::random, Fill::pure_blue},
        // All weights and all pixels 255: the largest sums.
        {33, 3, 7, 7, Fill::white, Fill::white},
        {9, 4, 181, 181, Fill::white, Fill::white},
        // Sparse matrices: most weight pairs are zero and skipped.
        {50, 7, 9, 9, Fill::random, Fill::sparse},
        {34, 5, 16, 5, Fill::sparse, Fill::sparse},
    };
    std::uint32_t seed = 100;
    for (const Case& c : cases) expect_same_as_reference(kernel(), c, seed++);
}

TEST_P(KernelTest, SparseMatrices) {
    // Each shape at sizes that end their rows inside and at the edge of a kernel's units, on a
    // small and a large square and on flat and tall matrices; then on the 64-bit path.
    // A shift weighs only the first pixel, at the ends of the padded rows and of the ring.
    const Fill shapes[] = {Fill::diagonal,     Fill::centre_row, Fill::centre_column,
                           Fill::centre_pixel, Fill::disc,       Fill::gaps,
                           Fill::shift};
    const std::uint64_t sizes[][2] = {{3, 3}, {5, 5}, {9, 9}, {16, 5}, {7, 17}, {31, 31}, {33, 20}};
    std::uint32_t seed = 700;
    for (const Fill shape : shapes) {
        for (const auto& size : sizes) {
            expect_same_as_reference(kernel(), {70, 9, size[0], size[1], Fill::random, shape},
                                     seed++);
        }
        expect_same_as_reference(kernel(), {6, 3, 201, 201, Fill::white, shape, 1.0}, seed++);
        // The 64-bit path under a matrix of few rows.
        expect_same_as_reference(kernel(), {6, 3, 8300, 4, Fill::random, shape}, seed++);
    }
    // 296 of every 300 taps white on 240 rows: an output row's 32-bit partial sums would wrap
    // after 224 rows, so they must move out along the plan's runs, as along whole rows.
    expect_same_as_reference(kernel(), {20, 3, 300, 240, Fill::white, Fill::white_gap, 1.0},
                             seed++);
}

TEST_P(KernelTest, LargestThirtyTwoBitSumsAndTheSixtyFourBitPath) {
    const Case cases[] = {
        // 25 x 1321 = 33,025 pixels: all-white sums reach exactly 33,025 x 255 x 255.
        {3, 2, 25, 1321, Fill::white, Fill::white, 1.0 / 255},
        {3, 2, 25, 1321, Fill::white, Fill::white, 1.0},
        // One pixel more takes the 64-bit path; small divisors keep results off the clamp.
        {4, 3, 33026, 1, Fill::white, Fill::white, 1.0},
        {5, 3, 201, 201, Fill::white, Fill::white, 1.0},
        {5, 3, 201, 201, Fill::random, Fill::random, 1.0},
        {6, 2, 201, 201, Fill::random, Fill::random, 0.004},
        {35, 2, 1, 33100, Fill::random, Fill::random, 1.5},
        // Rows of 66,051 white pixels: one row's sum, 66,051 x 255 x 255, fills an unsigned
        // 32-bit lane to within 1,020 of wrapping, so the NEON kernels move each row out alone.
        {6, 3, 66051, 2, Fill::white, Fill::white, 1.0},
    };
    std::uint32_t seed = 200;
    for (const Case& c : cases) expect_same_as_reference(kernel(), c, seed++);
}

TEST_P(KernelTest, WideRowsAndManyTaps) {
    // Widths around whole and odd counts of 256-pixel segments, matrix rows of one and more
    // blocks of taps, and a 64-bit case whose 32-bit partial sums move out before they wrap
    // (300 columns of 255 x 255 wrap 32 bits after 221 rows).
    const Case cases[] = {
        {256, 3, 3, 3},
        {257, 4, 5, 4},
        {512, 3, 7, 7},
        {700, 5, 5, 5},
        {513, 3, 50, 3},
        {260, 4, 99, 6},
        {300, 2, 147, 2},
        {770, 3, 1, 1},
        {20, 2, 300, 221, Fill::random, Fill::white, 1.0},
        {20, 3, 300, 221, Fill::white, Fill::white, 0.5},
        // Green and red all 0: sums of products with p - 128 reach -128 x 255 x 66,300.
        {20, 3, 300, 221, Fill::pure_blue, Fill::white, 1.0},
        // More rows of taps than the AMX kernel keeps tiles of weights for.
        {3, 2, 50, 2731, Fill::random, Fill::random, 1.0},
        // A matrix row too wide for any partial sum of 32 bits.
        {6, 2, 66052, 1, Fill::random, Fill::random, 1.0},
    };
    std::uint32_t seed = 300;
    for (const Case& c : cases) expect_same_as_reference(kernel(), c, seed++);
}

TEST_P(KernelTest, BandsOfSixteenRowsAndGroupsOfSixteenColumns) {
    // Image heights around one and two bands of 16 rows, matrix heights that leave the top or
    // bottom rows of a band without a matrix row, widths around groups of 16 and 64 columns,
    // matrix widths around blocks of 64 taps.
    const std::uint64_t rows[] = {1, 15, 16, 17, 31, 32, 33, 47, 49, 64};
    const std::uint64_t matrix_rows[] = {1, 2, 15, 16, 17, 31, 33};
    const std::uint64_t widths[] = {1, 15, 16, 17, 31, 33, 63, 65, 100, 129};
    const std::uint64_t matrix_widths[] = {2, 5, 48, 63, 64, 65, 130};
    std::size_t i = 0;
    for (const std::uint64_t r : rows) {
        for (const std::uint64_t mr : matrix_rows) {
            const Case c{widths[i % std::size(widths)], r,
                         matrix_widths[i % std::size(matrix_widths)], mr};
            expect_same_as_reference(kernel(), c, static_cast<std::uint32_t>(500 + i));
            ++i;
        }
    }
}

TEST_P(KernelTest, LargestUnsignedSums) {
    // 9 x 7,339 = 66,051 pixels: all-white sums reach 4,294,966,275, just below 2^32. Divisors
    // up to (2^32 - 1) / 255 = 16,843,009 keep their cap of 255 x divisor below 2^32; one more,
    // and one pixel more (4 x 16,513), take another kernel's path.
    const Case cases[] = {
        {4, 3, 9, 7339, Fill::white, Fill::white},
        {5, 2, 7339, 9, Fill::white, Fill::white},
        {4, 3, 9, 7339, Fill::random, Fill::white, 1.0 / 255},
        {4, 3, 9, 7339, Fill::white, Fill::white, 1.0, 16843009},
        {4, 3, 9, 7339, Fill::white, Fill::white, 1.0, 16843010},
        {4, 3, 4, 16513, Fill::white, Fill::white},
        {4, 3, 4, 16513, Fill::white, Fill::white, 1.0 / 255},
    };
    std::uint32_t seed = 600;
    for (const Case& c : cases) expect_same_as_reference(kernel(), c, seed++);
}

TEST_P(KernelTest, DivisorsWhereTheDivisionChangesItsMethod) {
    // Matrices without a zero weight (the dense case of the NEON kernels) of 1, 2, 3 and more
    // rows and up to 16 taps a row, with the divisors where a kernel's division changes its
    // method: 1, the smallest with a multiplier, powers of two and their neighbours, the
    // largest with a multiplier and one past it. Dim pictures and weights keep the quotients of
    // small divisors off the clamp; 16,000 white weights bring those of 2^22 to about 124.
    const Case cases[] = {
        {37, 9, 3, 3, Fill::dim, Fill::dim, 1.0, 1},
        {37, 9, 1, 1, Fill::dim, Fill::dim, 1.0, 1},
        {37, 9, 5, 2, Fill::dim, Fill::dim, 1.0, 1},
        {37, 9, 7, 7, Fill::dim, Fill::dim, 1.0, 2},
        {37, 9, 16, 4, Fill::dim, Fill::dim, 1.0, 3},
        {37, 9, 2, 9, Fill::dim, Fill::dim, 1.0, 2},
        {37, 9, 3, 3, Fill::random, Fill::dim, 1.0, 255},
        {37, 9, 3, 3, Fill::random, Fill::dim, 1.0, 256},
        {37, 9, 13, 5, Fill::random, Fill::dim, 1.0, 257},
        {20, 5, 16, 1000, Fill::random, Fill::white, 1.0, 4194303},
        {20, 5, 16, 1000, Fill::random, Fill::white, 1.0, 4194304},
        {20, 5, 16, 1000, Fill::random, Fill::white, 1.0, 4194305},
    };
    std::uint32_t seed = 800;
    for (const Case& c : cases) expect_same_as_reference(kernel(), c, seed++);
}

TEST_P(KernelTest, RandomCases) {
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> side(1, 48);
    std::uniform_int_distribution<int> matrix_side(1, 12);
    std::uniform_real_distribution<double> scale(0.01, 2.0);
    const Fill fills[] = {Fill::random, Fill::sparse, Fill::white};
    for (int i = 0; i < 150; ++i) {
        Case c{static_cast<std::uint64_t>(side(rng)),
               static_cast<std::uint64_t>(side(rng)),
               static_cast<std::uint64_t>(matrix_side(rng)),
               static_cast<std::uint64_t>(matrix_side(rng)),
               fills[i % 2],
               fills[i % 3],
               scale(rng)};
        expect_same_as_reference(kernel(), c, static_cast<std::uint32_t>(rng()));
    }
}

TEST_P(KernelTest, ColumnStripsReadAcrossTheirEdges) {
    // Strips narrower than the matrix, than a vector, and not whole groups; the 1 x 1 and the
    // 64-bit paths; strips whose edge falls on the image's.
    struct StripCase {
        Case c;
        std::uint64_t strip_width;
    };
    const StripCase cases[] = {
        {{130, 4, 7, 5}, 64},
        {{130, 4, 7, 5}, 1},
        {{45, 3, 40, 3}, 5},
        {{100, 5, 3, 3}, 33},
        {{300, 3, 31, 4}, 100},
        {{70, 2, 1, 1}, 16},
        {{9, 3, 20, 20}, 4},
        {{520, 2, 101, 2}, 257},
        {{40, 2, 300, 221, Fill::random, Fill::white, 1.0}, 7},
        // Bands and groups of the AMX kernel's weight tiles, in strips.
        {{200, 35, 70, 20}, 48},
        {{150, 18, 130, 33}, 64},
    };
    std::uint32_t seed = 500;
    for (const StripCase& s : cases) expect_same_as_reference(kernel(), s.c, seed++, s.strip_width);
}

TEST_P(KernelTest, EmptyImagesStillReportEveryRow) {
    expect_same_as_reference(kernel(), {0, 4, 3, 3}, 1);
    expect_same_as_reference(kernel(), {7, 0, 3, 3}, 2);
    expect_same_as_reference(kernel(), {0, 0, 1, 1}, 3);
}

INSTANTIATE_TEST_SUITE_P(Every, KernelTest, testing::ValuesIn(kernels_under_test()),
                         [](const testing::TestParamInfo<ConvolutionKernel>& info) {
                             return std::string(info.param.name);
                         });

TEST(PlainLoop, MatchesTheReference) {
    // The fallback when a kernel cannot obtain working memory.
    const ConvolutionKernel plain{"plain", [] { return true; },
                                  [](const ConvolutionJob& job) {
                                      convolve_plain_loop(job);
                                      return true;
                                  },
                                  [](const ConvolutionJob&) -> std::uint64_t { return 0; }};
    expect_same_as_reference(plain, {37, 5, 3, 3}, 7);
    expect_same_as_reference(plain, {4, 3, 33026, 1, Fill::white, Fill::white}, 8);
}

TEST(KernelTable, PortableIsLastAndAlwaysSupported) {
    const auto kernels = convolution_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_STREQ(kernels.back().name, "portable");
    EXPECT_TRUE(kernels.back().is_supported());
}

TEST(KernelTable, UnknownNameIsNotFound) {
    EXPECT_EQ(find_convolution_kernel("avx1024"), nullptr);
    EXPECT_EQ(find_convolution_kernel(""), nullptr);
    EXPECT_NE(find_convolution_kernel("portable"), nullptr);
}

TEST(KernelTable, ChosenKernelIsTheFirstSupported) {
    for (const ConvolutionKernel& k : convolution_kernels()) {
        if (k.is_supported()) {
            EXPECT_STREQ(chosen_convolution_kernel().name, k.name);
            return;
        }
    }
}

// A run that knows which CPU it is on (an emulator's, say) names the kernel it expects.
TEST(KernelTable, ChosenKernelIsTheOneThisRunExpects) {
    const char* expected = std::getenv("QUIVEL_EXPECTED_KERNEL");
    if (expected == nullptr)
        GTEST_SKIP() << "QUIVEL_EXPECTED_KERNEL does not name a kernel for this run";
    EXPECT_STREQ(chosen_convolution_kernel().name, expected);
}

#if defined(QUIVEL_HAVE_NEON_KERNELS)
sigjmp_buf illegal_instruction;

void on_illegal_instruction(int) { siglongjmp(illegal_instruction, 1); }

// Whether this CPU runs UDOT, found by running one rather than by asking the operating system
// as the table does, so we know we test what we think we test.
bool cpu_runs_udot() {
    struct sigaction handler {
    }, previous{};
    handler.sa_handler = on_illegal_instruction;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGILL, &handler, &previous);
    bool ran = false;
    if (sigsetjmp(illegal_instruction, 1) == 0) {
        __asm__ volatile(".inst 0x6e809400" ::: "v0");  // udot v0.4s, v0.16b, v0.16b
        ran = true;
    }
    sigaction(SIGILL, &previous, nullptr);
    return ran;
}

TEST(KernelTable, NeonDotprodIsChosenWhereTheCpuHasDotProductsAndNeonElsewhere) {
    const bool has_udot = cpu_runs_udot();
    EXPECT_EQ(neon_dotprod_is_supported(), has_udot);
    EXPECT_STREQ(chosen_convolution_kernel().name, has_udot ? "neon_dotprod" : "neon");
}
#endif

// Every dense matrix from 1 x 1 to 33 x 9 through the NEON kernels, which compile a body of
// their dense bands for each short row length, each height up to 8 (where they hold the weights
// in registers) and each part of a last chunk of a long row. The image's rows end inside a band
// and its width inside a block.
TEST(NeonKernels, EveryDenseMatrixUpTo33By9) {
    std::vector<ConvolutionKernel> kernels = {
        {"neon_dotprod_emulated", nullptr, emulated::convolve_neon_dotprod,
         emulated::neon_dotprod_working_bytes},
        {"neon_emulated", nullptr, emulated::convolve_neon, emulated::neon_working_bytes}};
#if defined(QUIVEL_HAVE_NEON_KERNELS)
    if (neon_dotprod_is_supported()) {
        kernels.push_back({"neon_dotprod", nullptr, native::convolve_neon_dotprod,
                           native::neon_dotprod_working_bytes});
    }
    kernels.push_back({"neon", nullptr, native::convolve_neon, native::neon_working_bytes});
#endif
    std::uint32_t seed = 900;
    for (const ConvolutionKernel& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        for (std::uint64_t rows = 1; rows <= 9; ++rows) {
            for (std::uint64_t width = 1; width <= 33; ++width) {
                expect_same_as_reference(kernel, {37, 7, width, rows, Fill::random, Fill::dim},
                                         seed++);
            }
        }
    }
}

// Runs a case through convolve_with_kernel, as the tool does; true when the result is the
// oracle's.
bool table_run_matches_reference(const ConvolutionKernel& kernel, const Case& c, std::uint32_t seed,
                                 std::vector<std::uint64_t>* rows_reported) {
    const ReferenceRun run = reference_run(c, seed);
    std::vector<std::uint8_t> actual = run.input.bytes;
    convolve_with_kernel(kernel, convolution_job(run.input.view(), run.matrix.view(), run.divisor,
                                                 actual.data(), record_row, rows_reported));
    return actual == run.expected;
}

// The strips a kernel that needs 64 KiB of working memory per column is given: each within
// the budget, side by side over the whole width, and together the same result.
std::vector<ConvolutionJob> strips_seen;

TEST(ColumnStrips, WideImagesGoToTheKernelInStripsWithinTheBudget) {
    const ConvolutionKernel strips_of_128{
        "strips_of_128", [] { return true; },
        [](const ConvolutionJob& job) {
            strips_seen.push_back(job);
            return convolve_portable(job);
        },
        [](const ConvolutionJob& job) -> std::uint64_t { return job.width << 16; }};
    std::vector<std::uint64_t> rows_reported;
    strips_seen.clear();
    EXPECT_TRUE(table_run_matches_reference(strips_of_128, {1000, 3, 9, 3}, 9, &rows_reported));
    EXPECT_EQ(rows_reported, (std::vector<std::uint64_t>{3, 2, 1}));
    ASSERT_EQ(strips_seen.size(), 8u);
    std::uint64_t next = 0;
    for (const ConvolutionJob& strip : strips_seen) {
        EXPECT_LE(strip.width << 16, kWorkingBytesBudget);
        EXPECT_EQ(strip.columns_left, next);
        next += strip.width;
        EXPECT_EQ(strip.columns_right, 1000 - next);
    }
    EXPECT_EQ(next, 1000u);
}

// A table of three: one that never fits the budget, one whose working memory cannot be had on
// its first strip, and a real kernel after them. Each job must end with the real one, on every
// strip the others gave up, and no call may be lost or repeated.
std::vector<std::string> calls;

TEST(ColumnStrips, KernelsThatCannotTakeAJobHandItDownTheTable) {
    const ConvolutionKernel table[] = {
        {"never_fits", [] { return true; },
         [](const ConvolutionJob&) {
             calls.push_back("never_fits");
             return false;
         },
         [](const ConvolutionJob&) -> std::uint64_t { return kWorkingBytesBudget + 1; }},
        {"declines", [] { return true; },
         [](const ConvolutionJob&) {
             calls.push_back("declines");
             return false;
         },
         [](const ConvolutionJob&) { return kJobDeclined; }},
        {"unsupported", [] { return false; },
         [](const ConvolutionJob&) {
             calls.push_back("unsupported");
             return false;
         },
         [](const ConvolutionJob&) -> std::uint64_t { return 0; }},
        {"no_memory_at_first", [] { return true; },
         [](const ConvolutionJob& job) {
             calls.push_back("no_memory_at_first");
             return job.columns_left != 0 && convolve_portable(job);
         },
         // Strips of 128 columns.
         [](const ConvolutionJob& job) -> std::uint64_t { return job.width << 16; }},
        {"portable", [] { return true; },
         [](const ConvolutionJob& job) {
             calls.push_back("portable");
             return convolve_portable(job);
         },
         portable_working_bytes},
    };
    const Case c{300, 4, 5, 3};
    const ReferenceRun run = reference_run(c, 10);
    std::vector<std::uint8_t> actual = run.input.bytes;
    std::vector<std::uint64_t> rows_reported;
    const ConvolutionJob job = convolution_job(run.input.view(), run.matrix.view(), run.divisor,
                                               actual.data(), record_row, &rows_reported);
    calls.clear();
    convolve_with_table(table, table[0], job);
    EXPECT_EQ(actual, run.expected);
    EXPECT_EQ(rows_reported, (std::vector<std::uint64_t>{4, 3, 2, 1}));
    // Three strips of 100 columns; the first goes on to the portable kernel.
    EXPECT_EQ(calls, (std::vector<std::string>{"no_memory_at_first", "portable",
                                               "no_memory_at_first", "no_memory_at_first"}));

    // Started further down, the table never goes back up.
    calls.clear();
    actual = run.input.bytes;
    rows_reported.clear();
    convolve_with_table(table, table[4], job);
    EXPECT_EQ(actual, run.expected);
    EXPECT_EQ(calls, (std::vector<std::string>{"portable"}));
}

// Each kernel obtains exactly the working memory it declares: the table sizes strips by the
// declaration, so one that said less could pass the budget unseen.
TEST(WorkingMemory, EveryKernelObtainsWhatItDeclares) {
    const Case cases[] = {
        {70, 9, 3, 3},    {200, 20, 7, 5},  {65, 3, 1, 1},     {130, 40, 31, 31},
        {300, 8, 15, 2},  {5, 3, 201, 201}, {20, 3, 300, 221}, {100, 17, 64, 16},
        {40, 30, 60, 60}, {6, 2, 66052, 1}, {4, 3, 9, 7339},
    };
    for (const ConvolutionKernel& kernel : kernels_under_test()) {
        if (!kernel.is_supported()) continue;
        std::uint32_t seed = 900;
        for (const Case& c : cases) {
            const ReferenceRun run = reference_run(c, seed++);
            std::vector<std::uint8_t> actual = run.input.bytes;
            const ConvolutionJob job = convolution_job(
                run.input.view(), run.matrix.view(), run.divisor, actual.data(), nullptr, nullptr);
            const std::uint64_t declared = kernel.working_bytes(job);
            WorkingBytesTally& tally = working_bytes_tally();
            tally.peak = tally.in_use;
            const bool ran = kernel.function(job);
            EXPECT_EQ(ran, declared != kJobDeclined) << kernel.name << ", " << describe(c);
            if (ran) {
                EXPECT_EQ(tally.peak, declared) << kernel.name << ", " << describe(c);
            }
            EXPECT_EQ(tally.in_use, 0u) << kernel.name << " kept working memory, " << describe(c);
        }
    }
}

#if defined(QUIVEL_HAVE_X86_KERNELS)
// The strips the table gives the AMX kernel (its working memory, the choice of formulation)
// for an image of this size; the kernel's function only records them.
// The strips of a job, with the matrix they point at, which the kernels' sizes may read.
struct RecordedStrips {
    Grid matrix;
    std::vector<ConvolutionJob> strips;
};

RecordedStrips amx_strips(std::uint64_t width, std::uint64_t rows, std::uint64_t matrix_width,
                          std::uint64_t matrix_rows) {
    const ConvolutionKernel recorded{"amx_recorded", [] { return true; },
                                     [](const ConvolutionJob& job) {
                                         strips_seen.push_back(job);
                                         return true;
                                     },
                                     emulated::amx_working_bytes};
    const Grid input = make_grid(width, rows);
    Grid matrix = make_grid(matrix_width, matrix_rows);
    std::fill(matrix.bytes.begin(), matrix.bytes.end(), 1);  // dense: the kernel keeps it
    std::vector<std::uint8_t> result = input.bytes;
    strips_seen.clear();
    convolve_with_kernel(recorded, convolution_job(input.view(), matrix.view(), 255 * 255,
                                                   result.data(), nullptr, nullptr));
    return RecordedStrips{std::move(matrix), strips_seen};
}

TEST(ColumnStrips, AmxWeightTilesTakeWideImagesInStripsWithinTheBudget) {
    // 8,000 columns of 232 rows under a 201 x 201 matrix: expanded rows of the whole width would
    // need about 23 MB.
    const RecordedStrips recorded = amx_strips(8000, 232, 201, 201);
    ASSERT_GT(recorded.strips.size(), 2u);
    for (const ConvolutionJob& strip : recorded.strips) {
        EXPECT_TRUE(emulated::amx_chooses_weight_tiles(strip));
        EXPECT_EQ(emulated::amx_working_bytes(strip),
                  emulated::amx_weight_tiles_working_bytes(strip));
        EXPECT_LE(emulated::amx_working_bytes(strip), kWorkingBytesBudget);
    }
    // Fewer rows than a ring's need fewer bytes: one strip.
    EXPECT_EQ(amx_strips(8000, 40, 201, 201).strips.size(), 1u);
}

TEST(ColumnStrips, AmxInputTilesTakeWhatTheWeightTilesCannotHoldInNarrowStrips) {
    // A 60,000-tap matrix row: the expanded rows of even 256 columns would take 23 MB.
    const RecordedStrips recorded = amx_strips(300, 40, 60000, 1);
    for (const ConvolutionJob& strip : recorded.strips) {
        EXPECT_FALSE(emulated::amx_chooses_weight_tiles(strip));
        EXPECT_EQ(emulated::amx_working_bytes(strip),
                  emulated::amx_input_tiles_working_bytes(strip));
    }
}

// Which of a table of the AMX kernel and the AVX-512 kernel after it takes a job, on a CPU with
// both (their models, which run anywhere); the kernels only record their names. The choice
// depends on the matrix alone.
std::vector<std::string> taken;

std::string kernel_taking(const Case& c) {
    const ConvolutionKernel table[] = {
        {"amx", [] { return true; },
         [](const ConvolutionJob&) {
             taken.push_back("amx");
             return true;
         },
         emulated::amx_working_bytes},
        {"avx512", [] { return true; },
         [](const ConvolutionJob&) {
             taken.push_back("avx512");
             return true;
         },
         emulated::avx512_working_bytes},
    };
    std::mt19937 rng(77);
    const Grid input = make_grid(c.width, c.rows);
    Grid matrix = make_grid(c.matrix_width, c.matrix_rows);
    fill(matrix, c.matrix, rng);
    // Weights 1 .. 255 wherever the shape keeps one, so that dense means dense.
    for (std::uint64_t y = 0; y < matrix.rows; ++y) {
        for (std::uint64_t x = 0; x < 3 * matrix.width; ++x) {
            std::uint8_t& w = matrix.bytes[y * matrix.row_bytes + x];
            const bool kept =
                c.matrix == Fill::random ||
                keeps(c.matrix, x / 3, y, static_cast<int>(x % 3), matrix.width, matrix.rows);
            w = kept ? static_cast<std::uint8_t>(std::max<int>(w, 1)) : 0;
        }
    }
    std::vector<std::uint8_t> result = input.bytes;
    taken.clear();
    convolve_with_table(
        table, table[0],
        convolution_job(input.view(), matrix.view(), 255 * 255, result.data(), nullptr, nullptr));
    std::string names;
    for (const std::string& name : taken) names += (names.empty() ? "" : " ") + name;
    return names;
}

TEST(KernelTable, AmxLeavesSmallAndSparseMatricesToTheByteDotProductKernel) {
    struct Choice {
        Case c;
        const char* kernel;
    };
    const Choice choices[] = {
        // Small matrices, of up to 8 words of four taps: the dot products' own path.
        {{256, 40, 3, 3}, "avx512"},
        {{256, 40, 3, 8}, "avx512"},
        {{256, 40, 7, 1}, "avx512"},
        // Dense matrices and a disc: the tiles are full.
        {{256, 40, 5, 5}, "amx"},
        {{256, 40, 15, 15}, "amx"},
        {{256, 40, 31, 31}, "amx"},
        {{256, 40, 101, 101}, "amx"},
        {{256, 40, 31, 31, Fill::random, Fill::disc}, "amx"},
        // Lines and points: most of each tile would multiply zeros.
        {{256, 40, 31, 31, Fill::random, Fill::diagonal}, "avx512"},
        {{256, 40, 31, 31, Fill::random, Fill::centre_column}, "avx512"},
        {{256, 40, 31, 31, Fill::random, Fill::centre_pixel}, "avx512"},
        {{256, 40, 101, 101, Fill::random, Fill::centre_row}, "avx512"},
        {{256, 40, 101, 101, Fill::random, Fill::centre_column}, "avx512"},
        {{256, 40, 101, 101, Fill::random, Fill::diagonal}, "avx512"},
        // Sums in 64 bits stay with the tiles, unless so few words hold weights that the
        // sums stay small.
        {{256, 40, 201, 201, Fill::random, Fill::diagonal}, "amx"},
        {{256, 40, 201, 201, Fill::random, Fill::centre_pixel}, "avx512"},
    };
    for (const Choice& choice : choices) {
        EXPECT_EQ(kernel_taking(choice.c), choice.kernel) << describe(choice.c);
    }
}

// The first kernel of the table that runs on a CPU and operating system in this state.
std::string kernel_for(const X86CpuState& state) {
    for (const ConvolutionKernel& k : convolution_kernels()) {
        if (x86_kernel_runs_on(k.name, x86_features(state))) return k.name;
    }
    return "none";
}

// CPUID and XCR0 as CPUs and operating systems report them.
constexpr unsigned kOsxsaveAvx = 1u << 27 | 1u << 28;  // CPUID.1 ECX
constexpr unsigned kFma = 1u << 12;                    // CPUID.1 ECX
constexpr unsigned kAvxVnni = 1u << 4;                 // CPUID.(7, 1) EAX
constexpr unsigned kAvx2 = 1u << 5;                    // CPUID.7.0 EBX
constexpr unsigned kAvx512FBwVl = 1u << 16 | 1u << 30 | 1u << 31;
constexpr unsigned kAvx512Vnni = 1u << 11;              // CPUID.7.0 ECX
constexpr unsigned kAvx512Vbmi = 1u << 1;               // CPUID.7.0 ECX
constexpr unsigned kAmxTileInt8 = 1u << 24 | 1u << 25;  // CPUID.7.0 EDX
constexpr std::uint64_t kYmm = 0x7, kZmm = 0xE7, kTiles = std::uint64_t{3} << 17;

X86CpuState cpu_state(unsigned ebx, unsigned ecx, unsigned edx, std::uint64_t usable,
                      unsigned leaf7_1_eax = 0) {
    X86CpuState s;
    s.leaf7_present = true;
    s.leaf1_ecx = kOsxsaveAvx | kFma;
    s.leaf7_1_eax = leaf7_1_eax;
    s.leaf7_ebx = ebx;
    s.leaf7_ecx = ecx;
    s.leaf7_edx = edx;
    s.usable_state = usable;
    return s;
}

TEST(KernelTable, ChoiceFollowsWhatTheCpuHasAndTheOperatingSystemGrants) {
    const unsigned zen4_ebx = kAvx2 | kAvx512FBwVl;
    const unsigned zen4_ecx = kAvx512Vnni | kAvx512Vbmi;
    struct Choice {
        const char* machine;
        X86CpuState state;
        const char* kernel;
    };
    const Choice choices[] = {
        {"no leaf 7", X86CpuState{}, "portable"},
        {"AVX2, YMM saved", cpu_state(kAvx2, 0, 0, kYmm), "avx2"},
        {"AVX2, the OS saves no YMM", cpu_state(kAvx2, 0, 0, 0x3), "portable"},
        {"AVX-512 VNNI (Zen 4)", cpu_state(zen4_ebx, zen4_ecx, 0, kZmm), "avx512"},
        {"AVX-512 without VNNI (Skylake server)", cpu_state(zen4_ebx, 0, 0, kZmm), "avx2"},
        {"Zen 4 under an OS that grants no ZMM state (Wine)",
         cpu_state(zen4_ebx, zen4_ecx, 0, kYmm), "avx2"},
        {"AMX, tiles granted (Sapphire Rapids)",
         cpu_state(zen4_ebx, zen4_ecx, kAmxTileInt8, kZmm | kTiles), "amx"},
        {"AMX, tiles not granted", cpu_state(zen4_ebx, zen4_ecx, kAmxTileInt8, kZmm), "avx512"},
        {"AMX under an OS that grants neither ZMM nor tiles (Wine)",
         cpu_state(zen4_ebx, zen4_ecx, kAmxTileInt8, kYmm), "avx2"},
        {"AVX-VNNI without AVX-512 (Alder Lake)", cpu_state(kAvx2, 0, 0, kYmm, kAvxVnni),
         "avx_vnni"},
        {"AVX-VNNI, the OS saves no YMM", cpu_state(kAvx2, 0, 0, 0x3, kAvxVnni), "portable"},
        {"AVX-VNNI and AVX-512 VNNI", cpu_state(zen4_ebx, zen4_ecx, 0, kZmm, kAvxVnni), "avx512"},
        {"AVX-VNNI and AMX (Sapphire Rapids)",
         cpu_state(zen4_ebx, zen4_ecx, kAmxTileInt8, kZmm | kTiles, kAvxVnni), "amx"},
        {"Sapphire Rapids under an OS that grants only YMM (Wine)",
         cpu_state(zen4_ebx, zen4_ecx, kAmxTileInt8, kYmm, kAvxVnni), "avx_vnni"},
    };
    for (const Choice& c : choices) EXPECT_EQ(kernel_for(c.state), c.kernel) << c.machine;
}

// The table's choice on this machine is what its CPU and operating system report, read apart
// from the table, so we know we test what we think we test.
TEST(KernelTable, ChoiceOnThisMachineFollowsItsState) {
    EXPECT_EQ(chosen_convolution_kernel().name, kernel_for(read_x86_cpu_state()));
    const X86Features f = x86_features(read_x86_cpu_state());
    if (f.avx2) {
        EXPECT_TRUE(__builtin_cpu_supports("avx2"));
    }
    if (f.avx512) {
        EXPECT_TRUE(__builtin_cpu_supports("avx512vnni"));
    }
    if (f.avx_vnni) {
        EXPECT_TRUE(__builtin_cpu_supports("avxvnni"));
    }
    if (f.amx) {
        EXPECT_TRUE(__builtin_cpu_supports("avx512bw"));
    }
}

TEST(TileModel, AgreesWithTheInstructions) {
    if (!amx_is_supported()) GTEST_SKIP() << "this CPU cannot run AMX";
    std::mt19937 rng(11);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::uint8_t> a(1024), b(1024);
        std::vector<std::int32_t> model(256);
        for (auto& v : a) v = static_cast<std::uint8_t>(rng());
        for (auto& v : b)
            v = static_cast<std::uint8_t>(round % 2 == 0 ? rng() : rng() % 4 == 0 ? rng() : 0);
        for (auto& v : model) v = static_cast<std::int32_t>(rng());
        std::vector<std::int32_t> instructions = model;
        native::multiply_add_tiles(instructions.data(), a.data(), b.data());
        emulated::multiply_add_tiles(model.data(), a.data(), b.data());
        ASSERT_EQ(model, instructions) << "round " << round;
    }
}
#endif

template <typename Sum>
using DivideSums = void (*)(const Sum*, std::size_t, std::int64_t, std::uint8_t*);

// Every divisor the sums can meet (a matrix of P pixels has a divisor of at most 255 P), or
// every divisor_step-th of them, at the sums where the quotient changes (k d - 1 and k d) for the
// smallest quotients, those around the clamp and the largest, and at the largest sum; every sum
// for the smallest divisors.
template <typename Sum>
void expect_exact_division(DivideSums<Sum> divide, std::int64_t max_sum,
                           std::int64_t divisor_step = 1) {
    const std::int64_t max_divisor = max_sum / 255;
    std::vector<Sum> sums;
    std::vector<std::uint8_t> quotients;
    auto check = [&](std::int64_t d) {
        quotients.assign(sums.size(), 0);
        divide(sums.data(), sums.size(), d, quotients.data());
        for (std::size_t i = 0; i < sums.size(); ++i) {
            const auto expected =
                static_cast<std::uint8_t>(std::min<std::int64_t>(sums[i] / d, 255));
            if (quotients[i] != expected) {
                ADD_FAILURE() << sums[i] << " / " << d << ": expected " << int(expected) << ", got "
                              << int(quotients[i]);
                return false;
            }
        }
        return true;
    };
    for (std::int64_t d = 1; d <= max_divisor;
         d = d == max_divisor ? d + 1 : std::min(d + divisor_step, max_divisor)) {
        sums.clear();
        const std::int64_t top = max_sum / d;  // largest quotient
        for (const std::int64_t k : {std::int64_t{1}, std::int64_t{2}, std::int64_t{254},
                                     std::int64_t{255}, std::int64_t{256}, top}) {
            if (k > top) continue;
            sums.push_back(static_cast<Sum>(k * d - 1));
            sums.push_back(static_cast<Sum>(k * d));
        }
        sums.push_back(static_cast<Sum>(max_sum));
        if (!check(d)) return;
    }
    for (std::int64_t d = 1; d <= 64; ++d) {
        sums.clear();
        for (std::int64_t n = 0; n <= std::min(300 * d, max_sum); ++n)
            sums.push_back(static_cast<Sum>(n));
        if (!check(d)) return;
    }
}

TEST(ExactDivision, PortableOverTheWholeRange) {
    expect_exact_division(divide_sums_portable, kMaxSum32);
}

// The lane model that every vector kernel's division follows, so its proof holds: every
// divisor, and past the lanes' range one sum at a time.
void divide_sums_by_lanes(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                          std::uint8_t* quotients) {
    if (divisor > kMaxVectorDivisor) return divide_one_by_one(sums, count, divisor, quotients);
    const VectorDivisor d = vector_divisor(divisor);
    for (std::size_t i = 0; i < count; ++i) {
        quotients[i] =
            static_cast<std::uint8_t>(divide_lane(static_cast<std::uint32_t>(sums[i]), d));
    }
}

TEST(ExactDivision, LaneModelOverTheWholeRange) {
    expect_exact_division(divide_sums_by_lanes, kMaxSum32);
}

// The multiply-high lane model where its multiplier is exact, the float lane model elsewhere,
// as the NEON kernels choose.
void divide_sums_by_multiply_high(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                                  std::uint8_t* quotients) {
    const MultiplyHighDivisor d = multiply_high_divisor(divisor);
    if (!d.exact) return divide_sums_by_lanes(sums, count, divisor, quotients);
    for (std::size_t i = 0; i < count; ++i) {
        quotients[i] = static_cast<std::uint8_t>(
            divide_lane_multiply_high(static_cast<std::uint32_t>(sums[i]), d));
    }
}

TEST(ExactDivision, MultiplyHighModelOverTheWholeRange) {
    expect_exact_division(divide_sums_by_multiply_high, kMaxSum32);
}

TEST(ExactDivision, EveryDivisorFromTwoTo2Pow22HasAnExactMultiplier) {
    for (std::int64_t d = 2; d <= std::int64_t{1} << 22; ++d) {
        if (!multiply_high_divisor(d).exact) {
            ADD_FAILURE() << d << " has no exact multiplier";
            return;
        }
    }
    EXPECT_FALSE(multiply_high_divisor(1).exact);
    EXPECT_FALSE(multiply_high_divisor((std::int64_t{1} << 22) + 1).exact);
}

TEST(ExactDivision, NeonEmulatedOverSampledDivisors) {
    // The same arithmetic in portable code, too slow for every divisor.
    expect_exact_division(emulated::divide_sums_neon, kMaxSum32, 97);
}

#if defined(QUIVEL_HAVE_NEON_KERNELS)
TEST(ExactDivision, NeonOverSampledDivisors) {
    // Every divisor would take minutes under an emulator.
    expect_exact_division(native::divide_sums_neon, kMaxSum32, 7);
}
#endif

#if defined(QUIVEL_HAVE_X86_KERNELS)
TEST(ExactDivision, Avx2OverTheWholeRange) {
    if (!avx2_is_supported()) GTEST_SKIP() << "this CPU has no AVX2";
    expect_exact_division(divide_sums_avx2, kMaxSum32);
}

TEST(ExactDivision, Avx512OverTheWholeRange) {
    if (!avx512_is_supported()) GTEST_SKIP() << "this CPU has no AVX-512";
    expect_exact_division(native::divide_sums_avx512, kMaxSum32);
}

TEST(ExactDivision, Avx512SmallSumsOverTheWholeRange) {
    if (!avx512_is_supported()) GTEST_SKIP() << "this CPU has no AVX-512";
    expect_exact_division(native::divide_small_sums_avx512, kMaxSumForFloatDivision);
}

// Sums of up to 66,051 matrix pixels, unsigned, and every divisor whose cap 255 d stays below
// 2^32.
constexpr std::int64_t kMaxUnsignedSum = 0xFFFFFFFF / 255 * 255;

TEST(ExactDivision, UnsignedSumsOverTheWholeRange) {
    if (!avx512_is_supported()) GTEST_SKIP() << "this CPU has no AVX-512";
    expect_exact_division(native::divide_unsigned_sums_avx512, kMaxUnsignedSum);
}

TEST(ExactDivision, Avx512EmulatedOverSampledDivisors) {
    expect_exact_division(emulated::divide_unsigned_sums_avx512, kMaxUnsignedSum, 97);
    // The same arithmetic in portable code, too slow for every divisor.
    expect_exact_division(emulated::divide_sums_avx512, kMaxSum32, 97);
    expect_exact_division(emulated::divide_small_sums_avx512, kMaxSumForFloatDivision, 7);
}

// The 256-bit division converts the capped sums as signed: held to the largest sums of the
// 32-bit kernels, and every divisor.
TEST(ExactDivision, AvxVnniOverTheWholeRange) {
    if (!avx_vnni_is_supported()) GTEST_SKIP() << "this CPU has no AVX-VNNI";
    expect_exact_division(native::divide_sums_avx_vnni, kMaxSum32);
    expect_exact_division(native::divide_small_sums_avx_vnni, kMaxSumForFloatDivision);
}

TEST(ExactDivision, AvxVnniEmulatedOverSampledDivisors) {
    expect_exact_division(emulated::divide_sums_avx_vnni, kMaxSum32, 97);
    expect_exact_division(emulated::divide_small_sums_avx_vnni, kMaxSumForFloatDivision, 7);
}

TEST(ExactDivision, Avx2SmallSumsOverTheWholeRange) {
    if (!avx2_is_supported()) GTEST_SKIP() << "this CPU has no AVX2";
    expect_exact_division(divide_small_sums_avx2, kMaxSumForFloatDivision);
}
#endif

}  // namespace
