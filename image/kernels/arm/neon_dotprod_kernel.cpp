// The NEON kernel for CPUs with dot products (FEAT_DotProd): the direct sum as UDOT byte dot
// products. Built twice (see arm_kernels.h): with the instructions for the aarch64 table, and
// against SIMDe's portable NEON for the tests.
//
// How it works, for one channel: UDOT by element adds to each 32-bit lane of the sums the four
// products of that lane's four bytes of one operand by four bytes (one 32-bit element) of the
// other, all unsigned, so no sign correction is needed. The weights are the element operand:
// a 16-byte vector holds 16 taps of a matrix row, element s being taps 4 s .. 4 s + 3. The
// input is the other: padded single-channel rows, one byte a pixel. A 16-byte load at byte
// x0 + p + 4 g of a padded row puts bytes x0 + p + 4 i + 4 g .. + 3 in lane i: taps 4 g ..
// 4 g + 3 of output x0 + p + 4 i. The four phases p = 0..3 cover 16 outputs, and every load
// serves each output row of a band of four that the input row reaches through some matrix
// row, so one load feeds up to four dot products (see neon_rows.h for the band and the sums).
#include "image/kernels/arm/arm_kernels.h"

#if defined(QUIVEL_EMULATED_ISA) || defined(__aarch64__)

#include <cstdint>
#include <cstring>

#include "image/kernels/arm/neon_isa.h"
#define QUIVEL_NEON_TAPS QUIVEL_NEON_DOTPROD
#include "image/kernels/arm/neon_rows.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

struct DotProductTaps {
    using Weight = std::uint8_t;
    static constexpr std::size_t kElementTaps = 4;
    static constexpr int kChunkElements = 4;
    // Dense matrices up to 16 wide take the dense band, their rows unrolled; unrolled, wider
    // ones ran slower, their two weight chunks a row leaving too few registers, and take the
    // long band, their chunks in a loop (estimates, llvm-mca).
    static constexpr int kDenseElements = 4;
    static constexpr bool kLongBand = true;
    // Dense matrices up to 8 wide and 8 high hold their weights, two or four rows a register.
    static constexpr int kHeldElements = 2;
    static constexpr bool kHeldInSourceOrder = false;
    // Sums vector p holds phase p: lane l is output 4 l + p.
    static constexpr std::size_t output(std::size_t vector, std::size_t lane) {
        return 4 * lane + vector;
    }

    // A chunk's weights, 16 taps, in one register.
    using Held = uint8x16_t;
    QUIVEL_NEON_DOTPROD static inline __attribute__((always_inline)) Held hold(const Weight* w) {
        return vld1q_u8(w);
    }

    // Taps 4 kElement .. 4 kElement + 3 of a chunk for output rows kRow .. kLast, row i
    // weighing through element kElement + element_offset(kOffset, i) of weights[i].
    template <std::size_t kRow, std::size_t kLast, int kElement, ElementOffsets kOffset>
    QUIVEL_NEON_DOTPROD static inline __attribute__((always_inline)) void add_to_rows(
        Sums& sums, std::size_t p, uint8x16_t values, const Held (&weights)[kBandRows]) {
        sums[kRow][p] = udot_by_element<kElement + element_offset(kOffset, kRow)>(
            sums[kRow][p], values, weights[kRow]);
        if constexpr (kRow < kLast) {
            add_to_rows<kRow + 1, kLast, kElement, kOffset>(sums, p, values, weights);
        }
    }

    template <std::size_t kFirst, std::size_t kLast, int kElement, ElementOffsets kOffset>
    QUIVEL_NEON_DOTPROD static QUIVEL_EDGE_RUN void add_element(Sums& sums, const std::uint8_t* at,
                                                                const Held (&weights)[kBandRows]) {
        for (std::size_t p = 0; p < kVectors; ++p) {
            const uint8x16_t values = vld1q_u8(at + p + 4 * kElement);
            add_to_rows<kFirst, kLast, kElement, kOffset>(sums, p, values, weights);
        }
    }

    // The first kElements elements of a chunk for output rows kFirst .. kLast, row i weighing
    // through weights[i] from element element_offset(kOffset, i).
    template <std::size_t kFirst, std::size_t kLast, int kElements, ElementOffsets kOffset>
    QUIVEL_NEON_DOTPROD static inline __attribute__((always_inline)) void add_held(
        Sums& sums, const std::uint8_t* at, const Held (&weights)[kBandRows]) {
        add_element<kFirst, kLast, 0, kOffset>(sums, at, weights);
        if constexpr (kElements > 1) add_element<kFirst, kLast, 1, kOffset>(sums, at, weights);
        if constexpr (kElements > 2) add_element<kFirst, kLast, 2, kOffset>(sums, at, weights);
        if constexpr (kElements > 3) add_element<kFirst, kLast, 3, kOffset>(sums, at, weights);
    }
};

}  // namespace

bool convolve_neon_dotprod(const ConvolutionJob& job) {
    return convolve_with_taps<DotProductTaps>(job);
}

std::uint64_t neon_dotprod_working_bytes(const ConvolutionJob& job) {
    return working_bytes_with_taps<DotProductTaps>(job);
}

void divide_sums_neon(const std::int32_t* sums, std::size_t count, std::int64_t divisor,
                      std::uint8_t* quotients) {
    const RowDivisor d = row_divisor(divisor);
    for (std::size_t i = 0; i < count; i += kBlock) {
        const std::size_t n = std::min(kBlock, count - i);
        std::uint32_t block[kBlock] = {};
        std::uint8_t bytes[kBlock];
        std::memcpy(block, sums + i, n * sizeof(std::uint32_t));
        uint32x4_t vectors[kVectors];
        for (std::size_t v = 0; v < kVectors; ++v) {
            std::uint32_t lanes[4];
            for (std::size_t l = 0; l < 4; ++l) lanes[l] = block[DotProductTaps::output(v, l)];
            vectors[v] = vld1q_u32(lanes);
        }
        store_quotients<DotProductTaps>(vectors, d, bytes);
        std::memcpy(quotients + i, bytes, n);
    }
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
