// What the aarch64 CPU offers the kernels, as the operating system reports it (platform/os.h).
#include "image/kernels/arm/arm_kernels.h"

#if defined(QUIVEL_HAVE_NEON_KERNELS)

#include "platform/os.h"

bool neon_dotprod_is_supported() {
    static const bool supported = os_reports_arm_dotprod();
    return supported;
}

bool neon_is_supported() { return true; }

#endif
