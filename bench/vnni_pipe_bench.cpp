// The multiply-add pipes of the x86 kernels, measured with independent instructions, single
// thread: what a kernel's GMAC/s in convolution_bench is a share of.
//
//   vnni_pipe_bench    VPDPBUSD ymm (VEX and EVEX) and zmm, and VPMADDWD + VPADDD ymm, where
//                      the CPU has them: GMAC/s and multiply-adds a cycle
//
// The clock is measured as a chain of dependent register additions (one a cycle; an
// immediate operand would be folded away by some cores). Each loop keeps 12
// sums, more than a pipe's latency times its issue rate, so only throughput limits it. Each
// figure is the best of 5 runs, timed by the thread's CPU time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <cpuid.h>

namespace {

constexpr long kIterations = 20'000'000;

// The CPU time of this thread, which leaves out the time other work holds the core. Windows
// counts it in 15.6 ms ticks, too coarse for these loops: there it is the steady clock.
double thread_seconds() {
#if defined(_WIN32)
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
#endif
}

double seconds_of(void (*loop)(long), long iterations) {
    loop(iterations / 10);  // warm-up: the clock ramps and the upper registers power on
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double start = thread_seconds();
        loop(iterations);
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

void dependent_adds(long n) {
    long x = 0;
    for (long i = 0; i < n; ++i) {
        __asm__ volatile(
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\t"
            "add %0, %0\n\tadd %0, %0\n\tadd %0, %0\n\tadd %0, %0"
            : "+r"(x));
    }
}

// 12 independent VPDPBUSD per iteration on registers 0..11, sources 14 and 15.
#define DOT_LOOP(name, prefix, reg)                                                               \
    void name(long n) {                                                                           \
        for (long i = 0; i < n; ++i) {                                                            \
            __asm__ volatile(prefix "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "0\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "1\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "2\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "3\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "4\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "5\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "6\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "7\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "8\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "9\n\t" prefix    \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "10\n\t" prefix   \
                                    "vpdpbusd %%" reg "14, %%" reg "15, %%" reg "11" ::           \
                                        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", \
                                          "xmm7", "xmm8", "xmm9", "xmm10", "xmm11");              \
        }                                                                                         \
    }

DOT_LOOP(vex_dpbusd_ymm, "%{vex%} ", "ymm")
DOT_LOOP(evex_dpbusd_ymm, "%{evex%} ", "ymm")
DOT_LOOP(evex_dpbusd_zmm, "", "zmm")

// 12 independent VPMADDWD + VPADDD pairs per iteration, as the AVX2 kernel multiplies.
void madd_add_ymm(long n) {
    for (long i = 0; i < n; ++i) {
        __asm__ volatile(
            "vpmaddwd %%ymm14, %%ymm15, %%ymm12\n\tvpaddd %%ymm12, %%ymm0, %%ymm0\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm13\n\tvpaddd %%ymm13, %%ymm1, %%ymm1\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm12\n\tvpaddd %%ymm12, %%ymm2, %%ymm2\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm13\n\tvpaddd %%ymm13, %%ymm3, %%ymm3\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm12\n\tvpaddd %%ymm12, %%ymm4, %%ymm4\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm13\n\tvpaddd %%ymm13, %%ymm5, %%ymm5\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm12\n\tvpaddd %%ymm12, %%ymm6, %%ymm6\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm13\n\tvpaddd %%ymm13, %%ymm7, %%ymm7\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm12\n\tvpaddd %%ymm12, %%ymm8, %%ymm8\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm13\n\tvpaddd %%ymm13, %%ymm9, %%ymm9\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm12\n\tvpaddd %%ymm12, %%ymm10, %%ymm10\n\t"
            "vpmaddwd %%ymm14, %%ymm15, %%ymm13\n\tvpaddd %%ymm13, %%ymm11, %%ymm11" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                  "xmm10", "xmm11", "xmm12", "xmm13");
    }
}

struct Pipe {
    const char* name;
    void (*loop)(long);
    double macs_per_instruction;  // multiply-adds of one VPDPBUSD or one VPMADDWD + VPADDD
    bool supported;
};

}  // namespace

int main() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
    const bool avx512_vnni =
        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl");
    __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx);
    const bool avx_vnni = (eax & (1u << 4)) != 0 && __builtin_cpu_supports("avx2");

    auto clock_hz = [] { return 8.0 * kIterations / seconds_of(dependent_adds, kIterations); };
    const Pipe pipes[] = {
        {"VPDPBUSD ymm (VEX, AVX-VNNI)", vex_dpbusd_ymm, 32, avx_vnni},
        {"VPDPBUSD ymm (EVEX, AVX512VL)", evex_dpbusd_ymm, 32, avx512_vnni},
        {"VPDPBUSD zmm", evex_dpbusd_zmm, 64, avx512_vnni},
        {"VPMADDWD + VPADDD ymm", madd_add_ymm, 16, __builtin_cpu_supports("avx2") != 0},
    };
    std::printf("%-30s %8s %12s %8s\n", "instruction", "GMAC/s", "MAC a cycle", "GHz");
    for (const Pipe& p : pipes) {
        if (!p.supported) {
            std::printf("%-30s %8s %12s %8s\n", p.name, "-", "-", "-");
            continue;
        }
        const double macs = 12.0 * p.macs_per_instruction * kIterations;
        const double rate = macs / seconds_of(p.loop, kIterations);
        const double hz = clock_hz();  // after the loop, at the clock the loop ran at
        std::printf("%-30s %8.1f %12.1f %8.2f\n", p.name, rate / 1e9, rate / hz, hz / 1e9);
    }
    return 0;
}
