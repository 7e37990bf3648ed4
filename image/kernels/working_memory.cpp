// Obtaining and releasing the kernels' working memory (see kernel_support.h).
#include <cstring>

#include "image/kernels/kernel_support.h"
#include "platform/os.h"

WorkingBytesTally& working_bytes_tally() {
    // One tally for the program, built on the first call and shared by every caller.
    static WorkingBytesTally tally;
    return tally;
}

void* obtain_working_bytes(std::size_t bytes) {
    if (bytes >= kMappedWorkingBytes) return os_map_zeroed(bytes);  // mapped pages start zeroed
    void* block = os_obtain_aligned(bytes, 64);
    // Zeroed here so that callers get zeroed bytes from either path.
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void release_working_bytes(void* block, std::size_t bytes) {
    if (block == nullptr) return;
    // The size must match the one given to obtain_working_bytes, or the block goes back through
    // the wrong path.
    if (bytes >= kMappedWorkingBytes) {
        os_unmap(block, bytes);
    } else {
        os_release_aligned(block);
    }
}
