// The vector operations of the byte dot-product kernels at one register width, so that one
// source serves both: 512-bit registers (AVX-512 with VNNI, and the AMX kernels' row phases) by
// default, or 256-bit ones with QUIVEL_VNNI_YMM. The 256-bit build is VEX-encoded (AVX2, FMA
// and AVX-VNNI, which CPUs without AVX-512 have); with QUIVEL_VNNI_EVEX as well it is the same
// code EVEX-encoded (AVX512VL with VNNI), which AVX-512 CPUs without AVX-VNNI run, in a
// namespace of its own. With QUIVEL_EMULATED_ISA either width is SIMDe's portable rendering.
//
// QUIVEL_VEC marks the functions that use only the row phases' instructions, QUIVEL_VEC_DOT
// those that also use the dot product.
#pragma once

#include <cstdint>

#include "image/kernels/x86/avx512_isa.h"

#if defined(QUIVEL_VNNI_YMM)

#if defined(QUIVEL_EMULATED_ISA)
#define QUIVEL_VEC
#define QUIVEL_VEC_DOT
// As for the 512-bit lanes (avx512_isa.h): the product's low 32 bits, without signed overflow.
#undef _mm256_mullo_epi32
#define _mm256_mullo_epi32(a, b)      quivel_mullo_epi32(a, b)
#define QUIVEL_DPBUSD_256(sums, a, b) _mm256_dpbusd_epi32(sums, a, b)
#elif defined(QUIVEL_VNNI_EVEX)
#undef QUIVEL_ISA_NAMESPACE
#define QUIVEL_ISA_NAMESPACE          evex
#define QUIVEL_VEC                    __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))
#define QUIVEL_VEC_DOT                __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vnni")))
#define QUIVEL_DPBUSD_256(sums, a, b) _mm256_dpbusd_epi32(sums, a, b)
#else
#define QUIVEL_VEC                    __attribute__((target("avx2,fma")))
#define QUIVEL_VEC_DOT                __attribute__((target("avx2,fma,avxvnni")))
#define QUIVEL_DPBUSD_256(sums, a, b) _mm256_dpbusd_avx_epi32(sums, a, b)
#endif

namespace QUIVEL_ISA_NAMESPACE {
namespace {

using Vec = __m256i;
using VecF = __m256;
// 16 vector registers (VEX): the dot-product loops keep fewer sums in them.
constexpr int kVecRegisters = 16;

QUIVEL_VEC inline Vec vec_loadu(const void* p) {
    return _mm256_loadu_si256(static_cast<const Vec*>(p));
}
QUIVEL_VEC inline void vec_storeu(void* p, Vec v) { _mm256_storeu_si256(static_cast<Vec*>(p), v); }
QUIVEL_VEC inline void vec_store(void* p, Vec v) { _mm256_store_si256(static_cast<Vec*>(p), v); }
QUIVEL_VEC inline Vec vec_zero() { return _mm256_setzero_si256(); }
QUIVEL_VEC inline Vec vec_set1_epi8(char v) { return _mm256_set1_epi8(v); }
QUIVEL_VEC inline Vec vec_set1_epi32(std::int32_t v) { return _mm256_set1_epi32(v); }
QUIVEL_VEC inline VecF vec_set1_ps(float v) { return _mm256_set1_ps(v); }
QUIVEL_VEC inline Vec vec_or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
QUIVEL_VEC inline Vec vec_xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
QUIVEL_VEC inline Vec vec_add_epi32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
QUIVEL_VEC inline Vec vec_sub_epi32(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
QUIVEL_VEC inline Vec vec_sign_bits(Vec a) { return _mm256_srli_epi32(a, 31); }
QUIVEL_VEC inline Vec vec_min_epu32(Vec a, Vec b) { return _mm256_min_epu32(a, b); }
QUIVEL_VEC inline Vec vec_mullo_epi32(Vec a, Vec b) { return _mm256_mullo_epi32(a, b); }
QUIVEL_VEC inline Vec vec_shuffle_epi8(Vec a, Vec b) { return _mm256_shuffle_epi8(a, b); }
QUIVEL_VEC inline Vec vec_packs_epi32(Vec a, Vec b) { return _mm256_packs_epi32(a, b); }
QUIVEL_VEC inline Vec vec_packus_epi16(Vec a, Vec b) { return _mm256_packus_epi16(a, b); }
// Sums below 2^31 only: the 256-bit kernels divide only signed 32-bit sums, whose capped
// values (at most 255 x 255 x 33,025) convert the same signed or unsigned.
QUIVEL_VEC inline VecF vec_sums_to_float(Vec a) { return _mm256_cvtepi32_ps(a); }
QUIVEL_VEC inline VecF vec_mul_ps(VecF a, VecF b) { return _mm256_mul_ps(a, b); }
QUIVEL_VEC inline VecF vec_add_ps(VecF a, VecF b) { return _mm256_add_ps(a, b); }
QUIVEL_VEC inline VecF vec_fmadd_ps(VecF a, VecF b, VecF c) { return _mm256_fmadd_ps(a, b, c); }
QUIVEL_VEC inline Vec vec_cvttps_epi32(VecF a) { return _mm256_cvttps_epi32(a); }
QUIVEL_VEC inline Vec vec_float_bits(VecF a) { return _mm256_castps_si256(a); }
// 3 x kVecBytes bytes from p as 16-byte chunks: lane g of chunks[c] holds chunk 3 g + c, the
// chunk c of every 48 bytes. Three whole loads and a lane permutation per vector.
QUIVEL_VEC inline void vec_load_chunks(const std::uint8_t* p, Vec (&chunks)[3]) {
    const Vec v0 = vec_loadu(p), v1 = vec_loadu(p + 32), v2 = vec_loadu(p + 64);
    chunks[0] = _mm256_permute2x128_si256(v0, v1, 0x30);  // chunks 0, 3
    chunks[1] = _mm256_permute2x128_si256(v0, v2, 0x21);  // chunks 1, 4
    chunks[2] = _mm256_permute2x128_si256(v1, v2, 0x30);  // chunks 2, 5
}
// The inverse of vec_load_chunks.
QUIVEL_VEC inline void vec_store_chunks(std::uint8_t* p, const Vec (&chunks)[3]) {
    vec_storeu(p, _mm256_permute2x128_si256(chunks[0], chunks[1], 0x20));       // chunks 0, 1
    vec_storeu(p + 32, _mm256_permute2x128_si256(chunks[2], chunks[0], 0x30));  // chunks 2, 3
    vec_storeu(p + 64, _mm256_permute2x128_si256(chunks[1], chunks[2], 0x31));  // chunks 4, 5
}
// 32-bit group k of the result from group order[k].
QUIVEL_VEC inline Vec vec_permute_groups(Vec a, const std::int32_t (&order)[8]) {
    return _mm256_permutevar8x32_epi32(a, _mm256_loadu_si256(reinterpret_cast<const Vec*>(order)));
}
// sums + the dot products of 4 unsigned bytes of a by 4 signed bytes of b, in each 32-bit lane.
QUIVEL_VEC_DOT inline Vec vec_dpbusd(Vec sums, Vec a, Vec b) {
    return QUIVEL_DPBUSD_256(sums, a, b);
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE

#else

#define QUIVEL_VEC     QUIVEL_AVX512
#define QUIVEL_VEC_DOT QUIVEL_AVX512_VNNI

namespace QUIVEL_ISA_NAMESPACE {
namespace {

using Vec = __m512i;
using VecF = __m512;
constexpr int kVecRegisters = 32;

QUIVEL_VEC inline Vec vec_loadu(const void* p) { return _mm512_loadu_si512(p); }
QUIVEL_VEC inline void vec_storeu(void* p, Vec v) { _mm512_storeu_si512(p, v); }
QUIVEL_VEC inline void vec_store(void* p, Vec v) { _mm512_store_si512(p, v); }
QUIVEL_VEC inline Vec vec_zero() { return _mm512_setzero_si512(); }
QUIVEL_VEC inline Vec vec_set1_epi8(char v) { return _mm512_set1_epi8(v); }
QUIVEL_VEC inline Vec vec_set1_epi32(std::int32_t v) { return _mm512_set1_epi32(v); }
QUIVEL_VEC inline VecF vec_set1_ps(float v) { return _mm512_set1_ps(v); }
QUIVEL_VEC inline Vec vec_or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
QUIVEL_VEC inline Vec vec_xor(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
QUIVEL_VEC inline Vec vec_add_epi32(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
QUIVEL_VEC inline Vec vec_sub_epi32(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
QUIVEL_VEC inline Vec vec_sign_bits(Vec a) { return _mm512_srli_epi32(a, 31); }
QUIVEL_VEC inline Vec vec_min_epu32(Vec a, Vec b) { return _mm512_min_epu32(a, b); }
QUIVEL_VEC inline Vec vec_mullo_epi32(Vec a, Vec b) { return _mm512_mullo_epi32(a, b); }
QUIVEL_VEC inline Vec vec_shuffle_epi8(Vec a, Vec b) { return _mm512_shuffle_epi8(a, b); }
QUIVEL_VEC inline Vec vec_packs_epi32(Vec a, Vec b) { return _mm512_packs_epi32(a, b); }
QUIVEL_VEC inline Vec vec_packus_epi16(Vec a, Vec b) { return _mm512_packus_epi16(a, b); }
// Any sum below 2^32: the AMX weight tiles' unsigned sums pass 2^31.
QUIVEL_VEC inline VecF vec_sums_to_float(Vec a) { return _mm512_cvtepu32_ps(a); }
QUIVEL_VEC inline VecF vec_mul_ps(VecF a, VecF b) { return _mm512_mul_ps(a, b); }
QUIVEL_VEC inline VecF vec_add_ps(VecF a, VecF b) { return _mm512_add_ps(a, b); }
QUIVEL_VEC inline VecF vec_fmadd_ps(VecF a, VecF b, VecF c) { return _mm512_fmadd_ps(a, b, c); }
QUIVEL_VEC inline Vec vec_cvttps_epi32(VecF a) { return _mm512_cvttps_epi32(a); }
QUIVEL_VEC inline Vec vec_float_bits(VecF a) { return _mm512_castps_si512(a); }
// As for 256 bits: lane g of chunks[c] holds chunk 3 g + c. Each vector takes three lanes
// from two vectors in one two-source permutation of 64-bit pairs (pairs 8 onward of its index
// are the second source's) and the fourth, the masked one, from a third vector.
QUIVEL_VEC inline Vec vec_gather_chunks(Vec a, Vec b, const std::int64_t (&from_ab)[8], Vec c,
                                        std::uint8_t lane_of_c, const std::int64_t (&from_c)[8]) {
    const Vec ab = _mm512_permutex2var_epi64(a, _mm512_loadu_si512(from_ab), b);
    return _mm512_mask_permutexvar_epi64(ab, lane_of_c, _mm512_loadu_si512(from_c), c);
}
// Chunk u lies in lane u % 4 of vector u / 4.
QUIVEL_VEC inline void vec_load_chunks(const std::uint8_t* p, Vec (&chunks)[3]) {
    static constexpr std::int64_t k0[8] = {0, 1, 6, 7, 0, 0, 10, 11}, m0[8] = {0, 0, 0, 0, 4, 5};
    static constexpr std::int64_t k1[8] = {2, 3, 8, 9, 14, 15}, m1[8] = {0, 0, 0, 0, 0, 0, 4, 5};
    static constexpr std::int64_t k2[8] = {4, 5, 0, 0, 8, 9, 14, 15}, m2[8] = {0, 0, 2, 3};
    const Vec v0 = vec_loadu(p), v1 = vec_loadu(p + 64), v2 = vec_loadu(p + 128);
    chunks[0] = vec_gather_chunks(v0, v2, k0, v1, 0x30, m0);  // chunks 0 3 . 9, then 6
    chunks[1] = vec_gather_chunks(v0, v1, k1, v2, 0xC0, m1);  // chunks 1 4 7 ., then 10
    chunks[2] = vec_gather_chunks(v0, v2, k2, v1, 0x0C, m2);  // chunks 2 . 8 11, then 5
}
// The inverse of vec_load_chunks: output vector k holds chunks 4 k .. 4 k + 3.
QUIVEL_VEC inline void vec_store_chunks(std::uint8_t* p, const Vec (&chunks)[3]) {
    static constexpr std::int64_t k0[8] = {0, 1, 8, 9, 0, 0, 2, 3}, m0[8] = {0, 0, 0, 0, 0, 1};
    static constexpr std::int64_t k1[8] = {2, 3, 10, 11, 0, 0, 4, 5}, m1[8] = {0, 0, 0, 0, 4, 5};
    static constexpr std::int64_t k2[8] = {4, 5, 14, 15, 0, 0, 6, 7}, m2[8] = {0, 0, 0, 0, 6, 7};
    const Vec(&c)[3] = chunks;
    vec_storeu(p, vec_gather_chunks(c[0], c[1], k0, c[2], 0x30, m0));        // chunks 0 1 . 3, 2
    vec_storeu(p + 64, vec_gather_chunks(c[1], c[2], k1, c[0], 0x30, m1));   // 4 5 . 7, then 6
    vec_storeu(p + 128, vec_gather_chunks(c[2], c[0], k2, c[1], 0x30, m2));  // 8 9 . 11, then 10
}
QUIVEL_VEC inline Vec vec_permute_groups(Vec a, const std::int32_t (&order)[16]) {
    return _mm512_permutexvar_epi32(_mm512_loadu_si512(order), a);
}
QUIVEL_VEC_DOT inline Vec vec_dpbusd(Vec sums, Vec a, Vec b) {
    return _mm512_dpbusd_epi32(sums, a, b);
}

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE

#endif

namespace QUIVEL_ISA_NAMESPACE {
namespace {

constexpr std::size_t kVecBytes = sizeof(Vec);
constexpr std::size_t kLanes = kVecBytes / 4;      // 32-bit lanes
constexpr std::size_t kLanes128 = kVecBytes / 16;  // 128-bit lanes

}  // namespace
}  // namespace QUIVEL_ISA_NAMESPACE
