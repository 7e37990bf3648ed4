// Each loop issues 16 multiply-add instructions (14 for VEX, which has 16 registers in all;
// with their adds where the instruction has none) into as many independent sums, so that neither
// latency nor anything but the pipe limits it; the operands are never changed, so nothing waits on
// memory. Written in assembly so that the compiler cannot hoist the loop-invariant products out of
// the loop.
#include "bench/multiply_add_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/kernels/convolution_kernels.h"

namespace {

#if defined(__x86_64__)
// VPMADDWD ymm: 16 products of 16-bit pairs (8 lanes x 2), each followed by the VPADDD that
// accumulates it, as avx2's tiles do.
void madd_words_ymm(std::uint64_t loops) {
#define QUIVEL_MADD(temp, sum)                                                                     \
    "vpmaddwd %%ymm14, %%ymm15, %%ymm" #temp "\n vpaddd %%ymm" #temp ", %%ymm" #sum ", %%ymm" #sum \
    "\n"
    __asm__ volatile("1:\n" QUIVEL_MADD(8, 0) QUIVEL_MADD(9, 1) QUIVEL_MADD(10, 2)
                         QUIVEL_MADD(11, 3) QUIVEL_MADD(12, 4) QUIVEL_MADD(13, 5) QUIVEL_MADD(8, 6)
                             QUIVEL_MADD(9, 7) QUIVEL_MADD(10, 0) QUIVEL_MADD(11, 1)
                                 QUIVEL_MADD(12, 2) QUIVEL_MADD(13, 3) QUIVEL_MADD(8, 4)
                                     QUIVEL_MADD(9, 5) QUIVEL_MADD(10, 6)
                                         QUIVEL_MADD(11, 7) "dec %0\n jnz 1b\n vzeroupper\n"
                     : "+r"(loops)
                     :
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc");
#undef QUIVEL_MADD
}

// VPDPBUSD zmm: 64 byte products (16 lanes x 4) added into the lanes, as avx512's bands do.
// Sixteen sums cover its latency.
void dot_bytes_zmm(std::uint64_t loops) {
#define QUIVEL_DOT(sum) "vpdpbusd %%zmm30, %%zmm31, %%zmm" #sum "\n"
    __asm__ volatile("1:\n" QUIVEL_DOT(0) QUIVEL_DOT(1) QUIVEL_DOT(2) QUIVEL_DOT(3) QUIVEL_DOT(4)
                         QUIVEL_DOT(5) QUIVEL_DOT(6) QUIVEL_DOT(7) QUIVEL_DOT(8) QUIVEL_DOT(9)
                             QUIVEL_DOT(10) QUIVEL_DOT(11) QUIVEL_DOT(12) QUIVEL_DOT(13)
                                 QUIVEL_DOT(14) QUIVEL_DOT(15) "dec %0\n jnz 1b\n vzeroupper\n"
                     : "+r"(loops)
                     :
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");
#undef QUIVEL_DOT
}

// VPDPBUSD ymm in its VEX form (AVX-VNNI): 32 byte products (8 lanes x 4), as avx_vnni's bands.
// Fourteen sums, all the registers the operands leave.
void dot_bytes_ymm(std::uint64_t loops) {
#define QUIVEL_DOT(sum) "%{vex%} vpdpbusd %%ymm14, %%ymm15, %%ymm" #sum "\n"
    __asm__ volatile("1:\n" QUIVEL_DOT(0) QUIVEL_DOT(1) QUIVEL_DOT(2) QUIVEL_DOT(3) QUIVEL_DOT(4)
                         QUIVEL_DOT(5) QUIVEL_DOT(6) QUIVEL_DOT(7) QUIVEL_DOT(8) QUIVEL_DOT(9)
                             QUIVEL_DOT(10) QUIVEL_DOT(11) QUIVEL_DOT(12)
                                 QUIVEL_DOT(13) "dec %0\n jnz 1b\n vzeroupper\n"
                     : "+r"(loops)
                     :
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc");
#undef QUIVEL_DOT
}

// VPDPBUSD zmm with its input operand loaded from memory, 64 bytes at each of 16 places of a
// buffer that the first-level cache holds, as the byte dot products load their input: all on
// 64-byte lines; at byte offsets 0, 1, 2, 3 from a line's start, as the four phases of a group
// that starts on a line, so that three loads in four cross into the next line; or at 12 .. 15,
// every load across a line.
alignas(64) std::uint8_t load_buffer[2048 + 64];

#define QUIVEL_DOT_AT(sum, at) "vpdpbusd " #at "(%1), %%zmm31, %%zmm" #sum "\n"
#define QUIVEL_DOT_LOOP(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p)                            \
    __asm__ volatile("1:\n" QUIVEL_DOT_AT(0, a) QUIVEL_DOT_AT(1, b) QUIVEL_DOT_AT(2, c)            \
                         QUIVEL_DOT_AT(3, d) QUIVEL_DOT_AT(4, e) QUIVEL_DOT_AT(5, f)               \
                             QUIVEL_DOT_AT(6, g) QUIVEL_DOT_AT(7, h) QUIVEL_DOT_AT(8, i)           \
                                 QUIVEL_DOT_AT(9, j) QUIVEL_DOT_AT(10, k) QUIVEL_DOT_AT(11, l)     \
                                     QUIVEL_DOT_AT(12, m) QUIVEL_DOT_AT(13, n)                     \
                                         QUIVEL_DOT_AT(14, o) QUIVEL_DOT_AT(15, p)                 \
                                             "dec %0\n jnz 1b\n vzeroupper\n"                     \
                     : "+r"(loops)                                                                 \
                     : "r"(load_buffer)                                                            \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",     \
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory",     \
                       "cc")

void dot_loads_on_lines(std::uint64_t loops) {
    QUIVEL_DOT_LOOP(0, 128, 256, 384, 512, 640, 768, 896, 1024, 1152, 1280, 1408, 1536, 1664,
                    1792, 1920);
}

void dot_loads_as_phases(std::uint64_t loops) {
    QUIVEL_DOT_LOOP(0, 1, 2, 3, 512, 513, 514, 515, 1024, 1025, 1026, 1027, 1536, 1537, 1538,
                    1539);
}

void dot_loads_across_lines(std::uint64_t loops) {
    QUIVEL_DOT_LOOP(12, 13, 14, 15, 524, 525, 526, 527, 1036, 1037, 1038, 1039, 1548, 1549, 1550,
                    1551);
}
#undef QUIVEL_DOT_LOOP
#undef QUIVEL_DOT_AT
#endif

struct PipeLoop {
    MultiplyAddPipe pipe;
    void (*loop)(std::uint64_t loops);
    double products;   // per instruction
    int instructions;  // per loop
};

// Empty where the CPU family has none measured here.
const std::vector<PipeLoop> kPipeLoops = {
#if defined(__x86_64__)
    {{"avx2", "VPMADDWD+VPADDD ymm"}, madd_words_ymm, 16, 16},
    {{"avx512", "VPDPBUSD zmm"}, dot_bytes_zmm, 64, 16},
    {{"avx_vnni", "VPDPBUSD ymm"}, dot_bytes_ymm, 32, 14},
#endif
};

const std::vector<PipeLoop> kLoadLoops = {
#if defined(__x86_64__)
    {{"avx512", "on 64-byte lines"}, dot_loads_on_lines, 64, 16},
    {{"avx512", "at byte offsets 0..3 of a line"}, dot_loads_as_phases, 64, 16},
    {{"avx512", "every load across a line"}, dot_loads_across_lines, 64, 16},
#endif
};

double measure_gmacs(const PipeLoop& p) {
    constexpr std::uint64_t kLoops = 100'000;  // 1.6 M instructions: well under a millisecond
    p.loop(kLoops * 20);                       // warm-up, and the wider units powered up
    // The fastest of many short runs: the pipe's limit is what it reaches when nothing
    // interrupts it, and on a shared machine a median still holds other processes' time.
    std::vector<double> rates;
    for (int i = 0; i < 101; ++i) {
        const auto start = std::chrono::steady_clock::now();
        p.loop(kLoops);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(kLoops * p.instructions * p.products / seconds / 1e9);
    }
    return *std::max_element(rates.begin(), rates.end());
}

// Each loop whose kernel this CPU runs, measured.
std::vector<MultiplyAddPipe> measure_loops(const std::vector<PipeLoop>& loops) {
    std::vector<MultiplyAddPipe> rates;
    for (const PipeLoop& p : loops) {
        const ConvolutionKernel* kernel = find_convolution_kernel(p.pipe.kernel);
        if (kernel == nullptr || !kernel->is_supported()) continue;
        MultiplyAddPipe rate = p.pipe;
        rate.gmacs = measure_gmacs(p);
        rates.push_back(rate);
    }
    return rates;
}

std::vector<MultiplyAddPipe>& measured() {
    static std::vector<MultiplyAddPipe> pipes;
    return pipes;
}

}  // namespace

std::span<const MultiplyAddPipe> measure_multiply_add_pipes() {
    measured() = measure_loops(kPipeLoops);
    return measured();
}

const MultiplyAddPipe* pipe_of(const char* kernel) {
    for (const MultiplyAddPipe& p : measured()) {
        if (std::strcmp(p.kernel, kernel) == 0) return &p;
    }
    return nullptr;
}

std::vector<MultiplyAddPipe> measure_dot_product_loads() { return measure_loops(kLoadLoops); }
