// The instruction set of the NEON kernels, which are compiled twice (see neon_kernels.h): the
// CPU's own intrinsics with per-function target attributes, or, with QUIVEL_EMULATED_ISA, the
// same intrinsic names rendered in portable code by SIMDe for the tests.
#pragma once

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
