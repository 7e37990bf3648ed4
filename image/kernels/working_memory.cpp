// Obtaining and releasing the kernels' working memory (see kernel_support.h).
#include <cstdlib>
#include <cstring>

#include "image/kernels/kernel_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

void* obtain_working_bytes(std::size_t bytes) {
    if (bytes >= kMappedWorkingBytes) {
#if defined(_WIN32)
        return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : block;  // mapped pages start zeroed
#endif
    }
#if defined(_WIN32)
    void* block = _aligned_malloc(bytes, 64);
#else
    void* block = std::aligned_alloc(64, bytes);
#endif
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void release_working_bytes(void* block, std::size_t bytes) {
    if (block == nullptr) return;
    if (bytes >= kMappedWorkingBytes) {
#if defined(_WIN32)
        VirtualFree(block, 0, MEM_RELEASE);
#else
        munmap(block, bytes);
#endif
        return;
    }
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}
