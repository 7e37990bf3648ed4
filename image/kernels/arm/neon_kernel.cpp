// The NEON kernel for every 64-bit ARM CPU, those without dot products above all (the
// Cortex-A72 of the Raspberry Pi 4): the direct sum as widening multiply-adds by element.
// Built twice (see arm_kernels.h): for the aarch64 table, and against SIMDe's portable NEON
// for the tests.
//
// How it works, for one channel: UMLAL by element adds to each 32-bit lane of the sums the
// product of that lane's 16-bit value by one 16-bit weight, element t of a vector of 4 taps
// of a matrix row. A 16-byte load at byte x0 + t of a padded single-channel row, widened to
// 16 bits, holds tap t of outputs x0 .. x0 + 15; four UMLALs add it to the four sums vectors of
// an output row (outputs 4 v .. 4 v + 3 in vector v), and every load serves each output row of
// a band of four that the input row reaches through some matrix row (see neon_rows.h for the
// band and the sums). Unlike the auto-vectorised portable loop, the sums stay in registers
// across the taps instead of going through memory for each one.
#include "image/kernels/arm/arm_kernels.h"

#if defined(QUIVEL_EMULATED_ISA) || defined(__aarch64__)

#include <cstdint>

#include "image/kernels/arm/neon_isa.h"
#define QUIVEL_NEON_TAPS
#include "image/kernels/arm/neon_rows.h"

namespace QUIVEL_ISA_NAMESPACE {
namespace {

struct WideningTaps {
    using Weight = std::uint16_t;
    static constexpr std::size_t kElementTaps = 1;
    static constexpr int kChunkElements = 4;
    // No dense band: at 3 x 3 it was no faster than the runs on Cortex-A72 and Neoverse N1,
    // and slower on Neoverse V1 and Apple M1 (estimates, llvm-mca).
    static constexpr int kDenseElements = 0;
    static constexpr bool kLongBand = false;
    // Dense matrices up to 4 wide and 8 high hold their weights, up to four rows a register;
    // in the source's order at every height (see QUIVEL_IN_SOURCE_ORDER).
    static constexpr int kHeldElements = 4;
    static constexpr bool kHeldInSourceOrder = true;
    // Sums vector v holds outputs 4 v .. 4 v + 3.
    static constexpr std::size_t output(std::size_t vector, std::size_t lane) {
        return 4 * vector + lane;
    }

    // A chunk's weights, 4 taps, in one register.
    using Held = uint16x4_t;
    static inline __attribute__((always_inline)) Held hold(const Weight* w) { return vld1_u16(w); }

    // Tap kTap of a chunk, widened into low and high, for output rows kRow .. kLast, row i
    // weighing through lane kTap + element_offset(kOffset, i) of weights[i].
    template <std::size_t kRow, std::size_t kLast, int kTap, ElementOffsets kOffset>
    static inline __attribute__((always_inline)) void add_to_rows(
        Sums& sums, uint16x8_t low, uint16x8_t high, const Held (&weights)[kBandRows]) {
        // (Marked: SIMDe's macros leave it unused.)
        [[maybe_unused]] constexpr int kLane = kTap + element_offset(kOffset, kRow);
        uint32x4_t(&row)[kVectors] = sums[kRow];
        row[0] = vmlal_lane_u16(row[0], vget_low_u16(low), weights[kRow], kLane);
        row[1] = vmlal_lane_u16(row[1], vget_high_u16(low), weights[kRow], kLane);
        row[2] = vmlal_lane_u16(row[2], vget_low_u16(high), weights[kRow], kLane);
        row[3] = vmlal_lane_u16(row[3], vget_high_u16(high), weights[kRow], kLane);
        if constexpr (kRow < kLast) {
            add_to_rows<kRow + 1, kLast, kTap, kOffset>(sums, low, high, weights);
        }
    }

    template <std::size_t kFirst, std::size_t kLast, int kTap, ElementOffsets kOffset>
    static QUIVEL_EDGE_RUN void add_tap(Sums& sums, const std::uint8_t* at,
                                        const Held (&weights)[kBandRows]) {
        const uint8x16_t bytes = vld1q_u8(at + kTap);
        add_to_rows<kFirst, kLast, kTap, kOffset>(sums, vmovl_u8(vget_low_u8(bytes)),
                                                  vmovl_u8(vget_high_u8(bytes)), weights);
    }

    // The first kElements taps of a chunk for output rows kFirst .. kLast, row i weighing
    // through weights[i] from lane element_offset(kOffset, i).
    template <std::size_t kFirst, std::size_t kLast, int kElements, ElementOffsets kOffset>
    static inline __attribute__((always_inline)) void add_held(Sums& sums, const std::uint8_t* at,
                                                               const Held (&weights)[kBandRows]) {
        add_tap<kFirst, kLast, 0, kOffset>(sums, at, weights);
        if constexpr (kElements > 1) add_tap<kFirst, kLast, 1, kOffset>(sums, at, weights);
        if constexpr (kElements > 2) add_tap<kFirst, kLast, 2, kOffset>(sums, at, weights);
        if constexpr (kElements > 3) add_tap<kFirst, kLast, 3, kOffset>(sums, at, weights);
    }
};

}  // namespace

bool convolve_neon(const ConvolutionJob& job) { return convolve_with_taps<WideningTaps>(job); }

std::uint64_t neon_working_bytes(const ConvolutionJob& job) {
    return working_bytes_with_taps<WideningTaps>(job);
}

}  // namespace QUIVEL_ISA_NAMESPACE

#endif
