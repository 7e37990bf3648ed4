// What the operating system lets this process do with the CPU's optional state: Linux grants
// the AMX tile data on request, macOS enables AVX-512 lazily and says so through sysctl; the
// ARM extensions come from the auxiliary vector on Linux and from sysctl on macOS.
#include <cstdint>

#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__linux__) && defined(__aarch64__)
#include <sys/auxv.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "platform/os.h"

namespace {

// XCR0 bits: 5 opmask, 6 and 7 the upper ZMM registers; 17 tile configuration, 18 tile data.
[[maybe_unused]] constexpr std::uint64_t kZmmState = 0xE0;
[[maybe_unused]] constexpr std::uint64_t kTileState = std::uint64_t{3} << 17;

#if defined(__linux__) && defined(__x86_64__)
// Linux hands out the tile data state only on request, once per process.
bool tile_data_granted() {
    static const bool granted = [] {
        constexpr long kArchReqXcompPerm = 0x1023;
        constexpr long kXfeatureXtiledata = 18;
        return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
    }();
    return granted;
}
#endif
#if defined(__APPLE__)
bool sysctl_says(const char* name) {
    int value = 0;
    size_t size = sizeof value;
    return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}
#endif

}  // namespace

std::uint64_t os_usable_state(std::uint64_t xcr0) {
#if defined(__linux__) && defined(__x86_64__)
    if ((xcr0 & kTileState) == kTileState && !tile_data_granted()) xcr0 &= ~kTileState;
#elif defined(__APPLE__) && defined(__x86_64__)
    // The first AVX-512 instruction switches the state on for the thread; until then XCR0
    // leaves it out. No Mac has AMX.
    if (sysctl_says("hw.optional.avx512f")) xcr0 |= kZmmState;
    xcr0 &= ~kTileState;
#elif !defined(__linux__)
    xcr0 &= ~kTileState;  // no other POSIX system is known to grant the tiles
#endif
    return xcr0;
}

bool os_reports_arm_dotprod() {
#if defined(__linux__) && defined(__aarch64__)
    constexpr unsigned long kHwcapAsimddp = 1ul << 20;  // HWCAP_ASIMDDP, in AT_HWCAP
    return (getauxval(AT_HWCAP) & kHwcapAsimddp) != 0;
#elif defined(__APPLE__) && defined(__aarch64__)
    return sysctl_says("hw.optional.arm.FEAT_DotProd");
#else
    return false;
#endif
}
