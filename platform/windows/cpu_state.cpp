// The CPU state Windows has enabled for this process: AVX-512 and the AMX tiles count only
// where GetEnabledXStateFeatures names them, so that no tile instruction runs where the
// system does not save the tiles (Wine included). On ARM it reports the dot-product
// instructions.
#include <windows.h>

#include "platform/os.h"

std::uint64_t os_usable_state(std::uint64_t xcr0) { return xcr0 & GetEnabledXStateFeatures(); }

bool os_reports_arm_dotprod() {
#if defined(__aarch64__)
    return IsProcessorFeaturePresent(PF_ARM_V82_DP_INSTRUCTIONS_AVAILABLE) != 0;
#else
    return false;
#endif
}
