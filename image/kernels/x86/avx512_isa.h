// The instruction set of the kernels that are compiled twice (see x86_kernels.h): the
// CPU's own intrinsics with per-function target attributes, or, with QUIVEL_EMULATED_ISA, the
// same intrinsic names rendered in portable code by SIMDe for the tests.
#pragma once

#if defined(QUIVEL_EMULATED_ISA)
#include <cstddef>
#include <cstdint>
#include <cstring>
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
// Debian's SIMDe 0.7.4 spells this alias wrongly.
#if !defined(_mm512_cvtepu32_ps)
#define _mm512_cvtepu32_ps(a) simde_mm512_cvtepu32_ps(a)
#endif
// and lacks this conversion: lane by lane, truncating, as the instruction does for the values
// the kernels convert (all inside the 32-bit range).
#if !defined(_mm512_cvttps_epi32)
inline simde__m512i quivel_cvttps_epi32(simde__m512 floats) {
    const simde__m512_private in = simde__m512_to_private(floats);
    simde__m512i_private out;
    for (int i = 0; i < 16; ++i) out.i32[i] = static_cast<int32_t>(in.f32[i]);
    return simde__m512i_from_private(out);
}
#define _mm512_cvttps_epi32(a) quivel_cvttps_epi32(a)
#endif
// SIMDe multiplies the 32-bit lanes as signed integers, which is undefined where the product
// passes 2^31; the instruction keeps the low 32 bits, as this does, for vectors of any width.
template <typename Vector>
inline Vector quivel_mullo_epi32(Vector a, Vector b) {
    constexpr std::size_t kLanes = sizeof(Vector) / 4;
    std::uint32_t x[kLanes], y[kLanes];
    std::memcpy(x, &a, sizeof a);
    std::memcpy(y, &b, sizeof b);
    for (std::size_t i = 0; i < kLanes; ++i) x[i] *= y[i];
    std::memcpy(&a, x, sizeof a);
    return a;
}
#undef _mm512_mullo_epi32
#define _mm512_mullo_epi32(a, b) quivel_mullo_epi32(a, b)
#define QUIVEL_ISA_NAMESPACE     emulated
#define QUIVEL_AVX512
#define QUIVEL_AVX512_VNNI
#define QUIVEL_AMX
#define QUIVEL_AMX_VBMI
#else
#include <immintrin.h>
// g++ 12's AVX-512 intrinsics start from an undefined vector that it then warns about once
// inlined, wherever they are used.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QUIVEL_ISA_NAMESPACE native
#define QUIVEL_AVX512        __attribute__((target("avx512f,avx512bw,avx512vl")))
#define QUIVEL_AVX512_VNNI   __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))
#define QUIVEL_AMX           __attribute__((target("avx512f,avx512bw,avx512vl,amx-tile,amx-int8")))
#define QUIVEL_AMX_VBMI \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,amx-tile,amx-int8")))
#endif
