// What the x86-64 CPU and the operating system offer the kernels: CPUID, XGETBV and the
// operating system's grant (platform/os.h), judged once.
#include "image/kernels/x86/x86_kernels.h"

#if defined(QUIVEL_HAVE_X86_KERNELS)

#include <cpuid.h>

#include <string_view>

#include "platform/os.h"

namespace {

// XCR0 bits: 1 SSE, 2 AVX, 5 opmask, 6 and 7 the upper ZMM registers, 17 and 18 the tiles.
constexpr std::uint64_t kYmmState = 0x6;
constexpr std::uint64_t kZmmState = 0xE6;
constexpr std::uint64_t kTileState = std::uint64_t{3} << 17;

constexpr unsigned kOsxsaveBit = 1u << 27;     // CPUID.1 ECX
constexpr unsigned kAvxBit = 1u << 28;         // CPUID.1 ECX
constexpr unsigned kFmaBit = 1u << 12;         // CPUID.1 ECX
constexpr unsigned kAvx2Bit = 1u << 5;         // CPUID.7.0 EBX
constexpr unsigned kAvx512FBit = 1u << 16;     // CPUID.7.0 EBX
constexpr unsigned kAvx512BwBit = 1u << 30;    // CPUID.7.0 EBX
constexpr unsigned kAvx512VlBit = 1u << 31;    // CPUID.7.0 EBX
constexpr unsigned kAvx512VbmiBit = 1u << 1;   // CPUID.7.0 ECX
constexpr unsigned kAvx512VnniBit = 1u << 11;  // CPUID.7.0 ECX
constexpr unsigned kAmxTileBit = 1u << 24;     // CPUID.7.0 EDX
constexpr unsigned kAmxInt8Bit = 1u << 25;     // CPUID.7.0 EDX
constexpr unsigned kAvxVnniBit = 1u << 4;      // CPUID.(7, 1) EAX

bool has(unsigned bits, unsigned needed) { return (bits & needed) == needed; }

}  // namespace

X86CpuState read_x86_cpu_state() {
    X86CpuState state;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) state.leaf1_ecx = ecx;
    state.leaf7_present =
        __get_cpuid_count(7, 0, &eax, &state.leaf7_ebx, &state.leaf7_ecx, &state.leaf7_edx) != 0;
    if (state.leaf7_present && eax >= 1) {
        __get_cpuid_count(7, 1, &state.leaf7_1_eax, &ebx, &ecx, &state.leaf7_1_edx);
    }
    // XGETBV exists only where the operating system has set OSXSAVE.
    if (has(state.leaf1_ecx, kOsxsaveBit | kAvxBit)) {
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        state.usable_state = os_usable_state(static_cast<std::uint64_t>(high) << 32 | low);
    }
    return state;
}

X86Features x86_features(const X86CpuState& s) {
    X86Features f;
    if (!s.leaf7_present) return f;
    const bool ymm = has(static_cast<unsigned>(s.usable_state), kYmmState);
    const bool zmm = has(static_cast<unsigned>(s.usable_state), kZmmState);
    const bool tiles = (s.usable_state & kTileState) == kTileState;
    const bool avx512_rows = zmm && has(s.leaf7_ebx, kAvx512FBit | kAvx512BwBit | kAvx512VlBit);
    f.avx2 = ymm && has(s.leaf7_ebx, kAvx2Bit);
    f.avx512 = avx512_rows && has(s.leaf7_ecx, kAvx512VnniBit);
    f.amx = avx512_rows && tiles && has(s.leaf7_edx, kAmxTileBit | kAmxInt8Bit);
    f.avx512_vbmi = avx512_rows && has(s.leaf7_ecx, kAvx512VbmiBit);
    f.avx_vnni = f.avx2 && has(s.leaf1_ecx, kFmaBit) && has(s.leaf7_1_eax, kAvxVnniBit);
    return f;
}

const X86Features& this_cpu_x86_features() {
    static const X86Features features = x86_features(read_x86_cpu_state());
    return features;
}

bool x86_kernel_runs_on(const char* name, const X86Features& f) {
    const std::string_view kernel = name;
    if (kernel == "amx") return f.amx;
    if (kernel == "avx512") return f.avx512;
    if (kernel == "avx_vnni") return f.avx_vnni;
    if (kernel == "avx2") return f.avx2;
    return true;
}

bool avx2_is_supported() { return this_cpu_x86_features().avx2; }
bool avx512_is_supported() { return this_cpu_x86_features().avx512; }
bool amx_is_supported() { return this_cpu_x86_features().amx; }
bool avx_vnni_is_supported() { return this_cpu_x86_features().avx_vnni; }

#endif
