// The AMX kernel: the direct sum as tile multiply-adds of unsigned bytes (TDPBUUD), which is
// exactly this tool's arithmetic. Built twice (see x86_kernels.h): with the
// instructions for the table, and against the tile model for the tests. This file holds the
// formulation with the input as the A tile (the input tiles) and the choice between it and the
// one with the weights as the A tile (amx_weight_tiles_kernel.cpp), for large matrices.
//
// How it works, for one channel and one matrix row: the input row, split into a padded
// single-channel row (edges repeated), is read as an A tile of 16 overlapping 64-byte windows,
// row m starting 16 m bytes after row m - 1 (one load with stride 16). A B tile holds the band
// of that matrix row's weights, B[k][n] = w[k - n] for 0 <= k - n < 49, in the layout the
// instruction expects (four consecutive k in each 32-bit group). C[m][n] += A x B is then the
// partial sum of output x0 + 16 m + n: a tile of sums covers a segment of 256 outputs, stored
// in order with a 64-byte stride. Matrix rows wider than 49 taps take one B tile per 49 taps.
//
// Four tiles of sums serve two output rows by two segments: each A tile (one input row, one
// segment) meets the B tiles of the two matrix rows that put that input row under output rows
// y and y + 1, and each B tile both segments. Tiles of weights that are all zero are skipped.
//
// 32-bit sums are exact up to kMaxMatrixPixelsFor32BitSums matrix pixels. Larger matrices move
// the tiles' sums into 64-bit sums before they can wrap: one input row adds at most
// matrix width x 255 x 255 to a sum, and the instruction's lanes wrap as unsigned 32 bits.
//
// Memory: a ring of matrix rows + 1 padded rows per channel (the image's rows if fewer), the
// weight tiles, and one pair of output rows of sums and quotients. Jobs outside what these can
// hold (weight tiles past 16 MiB, or a matrix row whose sums for one input row need more than
// 32 bits) are declined, and so are 1 x 1 matrices; the table hands them on. So are sparse
// matrices (lines, points) whose tiles would mostly multiply zeros, by the tap plan: the byte
// dot-product kernel after this one multiplies only the plan's groups (leaves_to_dot_products).
#include "image/kernels/x86/x86_kernels.h"

#if defined(QUIVEL_HAVE_X86_KERNELS)

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/kernel_support.h"
#include "image/kernels/x86/amx_tiles.h"
#include "image/kernels/x86/small_matrix_choice.h"
#include "image/kernels/x86/vnni_plan.h"
#include "image/kernels/x86/vnni_rows.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kSegment = 256;   // outputs of one tile of sums: 16 rows of 16
constexpr std::size_t kBlockTaps = 49;  // taps of one B tile: offsets 0..48 in a 64-byte window
constexpr std::size_t kTileBytes = 1024;
constexpr std::size_t kWindowStride = 16;  // bytes between the A tile's overlapping windows
constexpr std::size_t kTileRowBytes = 64;
constexpr std::uint64_t kMaxWeightTileBytes = 16u << 20;
constexpr std::uint64_t kLargestProduct = 255 * 255;
constexpr std::uint64_t kLargestUnsigned32 = 0xFFFFFFFF;

// Tile numbers: sums for output row (first digit) and segment (second), A per segment, B per
// output row.
constexpr int kSums00 = 0, kSums01 = 1, kSums10 = 2, kSums11 = 3;
constexpr int kA0 = 4, kA1 = 5, kB0 = 6, kB1 = 7;

struct AmxLayout {
    std::size_t segments = 0;      // of kSegment outputs
    std::size_t sums_width = 0;    // segments x kSegment
    std::size_t blocks = 0;        // B tiles per matrix row
    std::size_t plane_length = 0;  // bytes of one padded single-channel row, whole 64-byte lines
    std::size_t ring_rows = 0;     // matrix rows + 1: the input rows under two output rows
    bool wide = false;             // 64-bit sums
    std::size_t flush_rows = 0;    // with wide: input rows after which the tiles move out
};

std::uint64_t blocks_per_row(std::uint64_t matrix_width) {
    return (matrix_width + kBlockTaps - 1) / kBlockTaps;
}

// Whether the job fits what this kernel holds.
bool fits_tiles(const ConvolutionJob& job) {
    if (job.matrix_width * kLargestProduct > kLargestUnsigned32) return false;
    const std::uint64_t tiles = 3 * job.matrix_rows * blocks_per_row(job.matrix_width);
    return job.matrix_rows <= kMaxWeightTileBytes / kTileBytes &&
           tiles <= kMaxWeightTileBytes / kTileBytes;
}

// Declined: 1 x 1 matrices, whose sums are a copy scaled (the AVX2 kernel has a path for them),
// and what the tiles cannot hold.
bool takes(const ConvolutionJob& job) {
    return !(job.matrix_width == 1 && job.matrix_rows == 1) && fits_tiles(job);
}

AmxLayout amx_layout(const ConvolutionJob& job) {
    AmxLayout l;
    l.segments = (job.width + kSegment - 1) / kSegment;
    l.sums_width = l.segments * kSegment;
    l.blocks = blocks_per_row(job.matrix_width);
    // The last A tile reads up to sums_width - 256 + 15 x 16 + 49 (blocks - 1) + 64 bytes, and
    // the padded row holds half_x + width + the right half of the matrix.
    l.plane_length = ring_row_length(l.sums_width + kBlockTaps * l.blocks + 64);
    l.ring_rows = job.matrix_rows + 1;
    l.wide = job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums;
    l.flush_rows = kLargestUnsigned32 / (job.matrix_width * kLargestProduct);
    return l;
}

// The B tiles of every channel, matrix row and block, and whether each has a nonzero weight.
struct WeightTiles {
    const std::uint8_t* bytes;
    const bool* used;
    std::size_t count;
    std::size_t blocks;
    std::size_t matrix_rows;
    std::size_t index(int channel, std::size_t matrix_row, std::size_t block) const {
        return (channel * matrix_rows + matrix_row) * blocks + block;
    }
    const std::uint8_t* tile(std::size_t at) const { return bytes + at * kTileBytes; }
    TileBounds bounds() const { return TileBounds{bytes, bytes + count * kTileBytes}; }
};

// B[k][n] = w[49 b + k - n] for 0 <= k - n < taps of the block, four k per 32-bit group.
void build_weight_tiles(const ConvolutionJob& job, const WeightTiles& w, std::uint8_t* bytes,
                        bool* used) {
    for (int c = 0; c < 3; ++c) {
        for (std::size_t my = 0; my < job.matrix_rows; ++my) {
            const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
            for (std::size_t b = 0; b < w.blocks; ++b) {
                const std::size_t at = w.index(c, my, b);
                std::uint8_t* tile = bytes + at * kTileBytes;
                const std::size_t first = b * kBlockTaps;
                const std::size_t taps =
                    std::min<std::size_t>(kBlockTaps, job.matrix_width - first);
                bool any = false;
                for (std::size_t t = 0; t < taps; ++t) {
                    const std::uint8_t weight = row[3 * (first + t)];
                    any = any || weight != 0;
                    for (std::size_t n = 0; n < 16; ++n) {
                        const std::size_t k = t + n;
                        if (k < 64) tile[k / 4 * kTileRowBytes + 4 * n + k % 4] = weight;
                    }
                }
                used[at] = any;
            }
        }
    }
}

// Moves the four tiles of sums into the 64-bit sums of their outputs and zeroes them. wide
// holds two rows of sums_width sums.
QUIVEL_AMX void flush_tiles(std::int64_t* wide, std::size_t sums_width, std::size_t x0, bool pair,
                            std::uint32_t (&scratch)[256]) {
    const TileBounds bounds{scratch, scratch + 256};
    auto add = [&](std::int64_t* to) {
        for (std::size_t i = 0; i < 256; ++i) to[i] += scratch[i];
    };
    tile_store<kSums00>(scratch, kTileRowBytes, bounds);
    add(wide + x0);
    tile_store<kSums10>(scratch, kTileRowBytes, bounds);
    add(wide + sums_width + x0);
    tile_zero<kSums00>();
    tile_zero<kSums10>();
    if (pair) {
        tile_store<kSums01>(scratch, kTileRowBytes, bounds);
        add(wide + x0 + kSegment);
        tile_store<kSums11>(scratch, kTileRowBytes, bounds);
        add(wide + sums_width + x0 + kSegment);
        tile_zero<kSums01>();
        tile_zero<kSums11>();
    }
}

// What one channel's pass over two output rows works on.
struct ChannelPass {
    const std::uint8_t* const* planes;  // the padded row under matrix row j of row y, j <= rows
    bool two_rows;                      // row y + 1 exists
    std::int32_t* sums;                 // two rows of sums_width 32-bit sums
    std::int64_t* wide;                 // or of 64-bit sums, with layout.wide
};

// The sums of one channel for output rows y and y + 1, segment pair by segment pair.
QUIVEL_AMX void sum_channel(const ConvolutionJob& job, const AmxLayout& l, const WeightTiles& w,
                            int c, const ChannelPass& pass) {
    const std::size_t matrix_rows = job.matrix_rows;
    for (std::size_t s = 0; s < l.segments; s += 2) {
        const bool pair = s + 1 < l.segments;
        const std::size_t x0 = s * kSegment;
        tile_zero<kSums00>();
        tile_zero<kSums01>();
        tile_zero<kSums10>();
        tile_zero<kSums11>();
        std::size_t rows_since_flush = 0;
        for (std::size_t j = 0; j <= matrix_rows; ++j) {
            // Input row j of the ring weighs row y by matrix row j, row y + 1 by matrix row j - 1.
            const std::uint8_t* plane = pass.planes[j];
            const TileBounds row_bounds{plane, plane + l.plane_length};
            const bool upper = j < matrix_rows;
            const bool lower = pass.two_rows && j >= 1;
            for (std::size_t b = 0; b < l.blocks; ++b) {
                const std::size_t at0 = upper ? w.index(c, j, b) : 0;
                const std::size_t at1 = lower ? w.index(c, j - 1, b) : 0;
                const bool use0 = upper && w.used[at0];
                const bool use1 = lower && w.used[at1];
                if (!use0 && !use1) continue;
                const std::uint8_t* window = plane + x0 + kBlockTaps * b;
                tile_load<kA0>(window, kWindowStride, row_bounds);
                if (pair) tile_load<kA1>(window + kSegment, kWindowStride, row_bounds);
                if (use0) {
                    tile_load<kB0>(w.tile(at0), kTileRowBytes, w.bounds());
                    tile_multiply_add<kSums00, kA0, kB0>();
                    if (pair) tile_multiply_add<kSums01, kA1, kB0>();
                }
                if (use1) {
                    tile_load<kB1>(w.tile(at1), kTileRowBytes, w.bounds());
                    tile_multiply_add<kSums10, kA0, kB1>();
                    if (pair) tile_multiply_add<kSums11, kA1, kB1>();
                }
            }
            if (l.wide && ++rows_since_flush == l.flush_rows) {
                std::uint32_t scratch[256];
                flush_tiles(pass.wide, l.sums_width, x0, pair, scratch);
                rows_since_flush = 0;
            }
        }
        if (l.wide) {
            std::uint32_t scratch[256];
            flush_tiles(pass.wide, l.sums_width, x0, pair, scratch);
            continue;
        }
        std::int32_t* row0 = pass.sums + x0;
        std::int32_t* row1 = pass.sums + l.sums_width + x0;
        const TileBounds bounds{pass.sums, pass.sums + 2 * l.sums_width};
        tile_store<kSums00>(row0, kTileRowBytes, bounds);
        tile_store<kSums10>(row1, kTileRowBytes, bounds);
        if (pair) {
            tile_store<kSums01>(row0 + kSegment, kTileRowBytes, bounds);
            tile_store<kSums11>(row1 + kSegment, kTileRowBytes, bounds);
        }
    }
}

QUIVEL_AMX bool convolve_amx_rows(const ConvolutionJob& job) {
    const AmxLayout l = amx_layout(job);
    const std::size_t tile_count = 3 * job.matrix_rows * l.blocks;
    const std::size_t slots = ring_slots(job, l.ring_rows);
    auto ring_bytes = try_obtain_aligned<std::uint8_t>(3 * slots * l.plane_length);
    auto ring_held = try_obtain<std::uint64_t>(slots);
    auto weight_bytes = try_obtain_aligned<std::uint8_t>(tile_count * kTileBytes);
    auto used = try_obtain<bool>(tile_count);
    auto sums = try_obtain_aligned<std::int32_t>(2 * l.sums_width);
    auto wide = try_obtain_aligned<std::int64_t>(l.wide ? 2 * l.sums_width : 0);
    auto quotients = try_obtain_aligned<std::uint8_t>(2 * 3 * l.sums_width);
    auto planes = try_obtain<const std::uint8_t*>(l.ring_rows);
    if (!ring_bytes || !ring_held || !weight_bytes || !used || !sums || !wide || !quotients ||
        !planes) {
        return false;
    }

    const WeightTiles w{weight_bytes.get(), used.get(), tile_count, l.blocks, job.matrix_rows};
    build_weight_tiles(job, w, weight_bytes.get(), used.get());
    const PlaneRing ring =
        plane_ring(job, ring_bytes.get(), slots, l.plane_length, ring_held.get(), false);
    const RowDivisor divisor = row_divisor(job.divisor, job.matrix_width * job.matrix_rows);
    const QuotientRows quotient_rows{quotients.get(), l.sums_width};

    tile_configure(full_tiles());
    for (std::uint64_t y = 0; y < job.rows; y += 2) {
        fill_ring(job, y, l.ring_rows, ring);
        const bool two_rows = y + 1 < job.rows;
        for (int c = 0; c < 3; ++c) {
            for (std::size_t j = 0; j < l.ring_rows; ++j) {
                planes[j] = ring.plane(c, ring.slot_under(y, j));
            }
            const ChannelPass pass{planes.get(), two_rows, sums.get(), wide.get()};
            sum_channel(job, l, w, c, pass);
            for (std::size_t r = 0; r < (two_rows ? 2u : 1u); ++r) {
                if (l.wide) {
                    std::int64_t* row_sums = wide.get() + r * l.sums_width;
                    divide_one_by_one(row_sums, job.width, job.divisor, quotient_rows.row(r, c));
                    std::fill_n(row_sums, l.sums_width, 0);
                } else {
                    divide_row(sums.get() + r * l.sums_width, l.sums_width, divisor,
                               quotient_rows.row(r, c));
                }
            }
        }
        finish_rows(job, quotient_rows, y, two_rows ? 2 : 1);
    }
    tile_release();
    return true;
}

}  // namespace

namespace {

// Whether the weight tiles' formulation (amx_weight_tiles_kernel.cpp) serves the matrix better.
// Per output row and 256 columns, the input tiles take a multiply-add for each matrix row and
// block of 49 taps, the weight tiles one for each input row that reaches a band of 16 (matrix
// rows + 15) and block of 64 taps. Timed side by side (convolution_bench --amx --sizes), the
// weight tiles win where they need 10 % fewer; where both sides are 128 or more, even with up
// to 15 % more (measured at 129 and 147); and always past 33,025 matrix pixels, where the input
// tiles move their sums into 64 bits. Square matrices go to the weight tiles from 50 to 64 and from
// 99 on.
bool weight_tiles_suit(const ConvolutionJob& job) {
    if (!amx_weight_tiles_hold(job)) return false;
    if (job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums) return true;
    const std::uint64_t input_tiles = job.matrix_rows * blocks_per_row(job.matrix_width);
    const std::uint64_t weight_tiles = (job.matrix_rows + 15) * ((job.matrix_width + 63) / 64);
    const bool large = job.matrix_width >= 128 && job.matrix_rows >= 128;
    return 10 * input_tiles >= 11 * weight_tiles ||
           (large && 20 * input_tiles >= 17 * weight_tiles);
}

// The weight tiles' expanded rows need 4 bytes per column and input row where the input tiles
// need 1, so wide images reach the working-memory budget sooner. They take the job in column
// strips (see convolve_with_kernel) as long as strips of this many columns fit, narrower ones
// would spend too much on the columns that strips share.
constexpr std::uint64_t kNarrowestWeightTileStrip = 256;

bool weight_tiles_fit_strips(const ConvolutionJob& job) {
    const ConvolutionJob strip =
        column_strip(job, 0, std::min<std::uint64_t>(job.width, kNarrowestWeightTileStrip));
    return amx_weight_tiles_working_bytes(strip) <= kWorkingBytesBudget;
}

// Whether any weight of channel c in taps first .. first + taps - 1 of matrix row my is nonzero.
bool any_weight(const ConvolutionJob& job, int c, std::uint64_t my, std::uint64_t first,
                std::uint64_t taps) {
    const std::uint8_t* row = job.matrix + my * job.matrix_row_bytes + c;
    const std::uint64_t end = std::min(job.matrix_width, first + taps);
    for (std::uint64_t mx = first; mx < end; ++mx) {
        if (row[3 * mx] != 0) return true;
    }
    return false;
}

// The B tiles the input tiles multiply for an output row: those of a matrix row and block of 49
// taps with a nonzero weight, over the three channels.
std::uint64_t used_input_tiles(const ConvolutionJob& job) {
    std::uint64_t used = 0;
    for (int c = 0; c < 3; ++c) {
        for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
            for (std::uint64_t b = 0; b < blocks_per_row(job.matrix_width); ++b)
                used += any_weight(job, c, my, b * kBlockTaps, kBlockTaps) ? 1 : 0;
        }
    }
    return used;
}

// The A tiles the weight tiles multiply for a band of 16 output rows: input row i of the band's
// matrix rows + 15 meets matrix rows i - 15 .. i, so a block of 64 taps with a nonzero weight
// in matrix row my is used at input rows my .. my + 15; over the three channels.
std::uint64_t used_weight_tiles(const ConvolutionJob& job) {
    constexpr std::uint64_t kBandRows = 16, kTaps = 64;
    std::uint64_t used = 0;
    for (int c = 0; c < 3; ++c) {
        for (std::uint64_t first = 0; first < job.matrix_width; first += kTaps) {
            std::uint64_t covered = 0;  // input rows below this are counted
            for (std::uint64_t my = 0; my < job.matrix_rows; ++my) {
                if (!any_weight(job, c, my, first, kTaps)) continue;
                used += my + kBandRows - std::max(my, covered);
                covered = my + kBandRows;
            }
        }
    }
    return used;
}

// Estimated picoseconds for 256 outputs of a row, three channels, fitted the same way as the
// byte dot-product kernel's (vnni_plan.h): the row phases and the ring, growing with the
// matrix's rows (and for the weight tiles, their expanded rows), and each tile multiply-add.
std::uint64_t input_tiles_ps(const ConvolutionJob& job) {
    return std::max<std::uint64_t>(300000, 14000 * (job.matrix_rows + 1)) +
           9000 * used_input_tiles(job);
}

std::uint64_t weight_tiles_ps(const ConvolutionJob& job) {
    return 1150000 + 7000 * job.matrix_rows + 8000 * used_weight_tiles(job);
}

// Whether the kernel leaves the job to the byte dot-product kernel after it in the table, by the
// matrix alone: a sparse matrix (its tap plan multiplies at most half the units of a dense one)
// whose tiles, which multiply whole blocks of taps and rows, are estimated to take longer than
// the plan's units. Matrices whose sums the other kernel takes in 64 bits stay.
bool leaves_to_dot_products(const ConvolutionJob& job) {
    if (job.matrix_width * job.matrix_rows > kMaxMatrixPixelsFor32BitSums) return false;
    const TapPlanTotals plan = vnni_plan_totals(job);
    if (2 * plan.unit_outputs > vnni_dense_unit_outputs(job)) return false;
    const std::uint64_t tiles = weight_tiles_suit(job) ? weight_tiles_ps(job) : input_tiles_ps(job);
    return vnni_estimated_ps(job, plan) < tiles;
}

}  // namespace

bool amx_chooses_weight_tiles(const ConvolutionJob& job) {
    return weight_tiles_suit(job) && amx_weight_tiles_working_bytes(job) <= kWorkingBytesBudget;
}

bool convolve_amx_input_tiles(const ConvolutionJob& job) {
    if (!takes(job)) return false;
    return convolve_amx_rows(job);
}

std::uint64_t amx_input_tiles_working_bytes(const ConvolutionJob& job) {
    if (!takes(job)) return kJobDeclined;
    const AmxLayout l = amx_layout(job);
    const std::uint64_t tile_count = 3 * job.matrix_rows * l.blocks;
    const std::uint64_t slots = ring_slots(job, l.ring_rows);
    return slots * (3 * l.plane_length + sizeof(std::uint64_t)) +
           l.ring_rows * sizeof(const std::uint8_t*) + tile_count * (kTileBytes + 1) +
           2 * l.sums_width * (sizeof(std::int32_t) + (l.wide ? sizeof(std::int64_t) : 0)) +
           2 * 3 * l.sums_width;
}

// Small matrices, and sparse ones, go on down the table to the byte dot products, which serve
// them faster.
bool convolve_amx(const ConvolutionJob& job) {
    if (small_matrix_beats_tiles(job) || sparse_matrix_takes(job) || leaves_to_dot_products(job))
        return false;
    if (amx_chooses_weight_tiles(job)) return convolve_amx_weight_tiles(job);
    return convolve_amx_input_tiles(job);
}

// What the chosen formulation obtains; for a job too wide for the weight tiles that strips
// would give them, what they would obtain, so that the job comes back in strips.
std::uint64_t amx_working_bytes(const ConvolutionJob& job) {
    if (small_matrix_beats_tiles(job) || sparse_matrix_takes(job) || leaves_to_dot_products(job))
        return kJobDeclined;
    if (weight_tiles_suit(job) && weight_tiles_fit_strips(job)) {
        return amx_weight_tiles_working_bytes(job);
    }
    return amx_input_tiles_working_bytes(job);
}

QUIVEL_AMX void multiply_add_tiles(std::int32_t* c, const std::uint8_t* a, const std::uint8_t* b) {
    tile_configure(full_tiles());
    tile_load<kSums00>(c, kTileRowBytes, TileBounds{c, c + 256});
    tile_load<kA0>(a, kTileRowBytes, TileBounds{a, a + kTileBytes});
    tile_load<kB0>(b, kTileRowBytes, TileBounds{b, b + kTileBytes});
    tile_multiply_add<kSums00, kA0, kB0>();
    tile_store<kSums00>(c, kTileRowBytes, TileBounds{c, c + 256});
    tile_release();
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
