// The instruction set of the NEON kernels, which are compiled twice (see arm_kernels.h): the
// CPU's own intrinsics with per-function target attributes, or, with QUIVEL_EMULATED_ISA, the
// same intrinsic names rendered in portable code by SIMDe for the tests.
#pragma once

#include <cstdint>

#if defined(QUIVEL_EMULATED_ISA)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#define QUIVEL_ISA_NAMESPACE emulated
#define QUIVEL_NEON_DOTPROD
#else
#include <arm_neon.h>
#define QUIVEL_ISA_NAMESPACE native
// Only the functions that carry it may use dot products; the rest of the binary runs on any
// Armv8-A. g++'s own intrinsics ask for the architecture level with the extension.
#if defined(__clang__)
#define QUIVEL_NEON_DOTPROD __attribute__((target("dotprod")))
#else
#define QUIVEL_NEON_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod")))
#endif
#endif

// UDOT by element: adds to each 32-bit lane of sums the four products of its bytes of values
// by bytes 4 kLane .. 4 kLane + 3 of weights. clang before 16 declares the dot-product
// intrinsics only in files compiled for the extension, so there it is written out.
template <int kLane>
QUIVEL_NEON_DOTPROD inline __attribute__((always_inline)) uint32x4_t udot_by_element(
    uint32x4_t sums, uint8x16_t values, uint8x16_t weights) {
#if defined(__clang__) && !defined(QUIVEL_EMULATED_ISA) && !defined(__ARM_FEATURE_DOTPROD)
    __asm__("udot %0.4s, %1.16b, %2.4b[%3]" : "+w"(sums) : "w"(values), "w"(weights), "i"(kLane));
    return sums;
#else
    return vdotq_laneq_u32(sums, values, weights, kLane);
#endif
}

// Four vectors to 64 consecutive bytes in one store (ST1 of four registers), which the cores
// retire as one store where four would each take a store slot. SIMDe has no x4 store.
inline __attribute__((always_inline)) void store_four(std::uint8_t* at, uint8x16_t a, uint8x16_t b,
                                                      uint8x16_t c, uint8x16_t d) {
#if defined(QUIVEL_EMULATED_ISA)
    vst1q_u8(at, a);
    vst1q_u8(at + 16, b);
    vst1q_u8(at + 32, c);
    vst1q_u8(at + 48, d);
#else
    vst1q_u8_x4(at, uint8x16x4_t{{a, b, c, d}});
#endif
}
