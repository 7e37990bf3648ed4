// Aligned blocks, mapped pages and the huge-page hint on POSIX systems.
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdint>

#include "platform/os.h"

void* os_obtain_aligned(std::size_t size, std::size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* block = nullptr;
    return posix_memalign(&block, alignment, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

void os_release_aligned(void* block) { free(block); }

void* os_map_zeroed(std::size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void os_unmap(void* block, std::size_t size) { munmap(block, size); }

void os_advise_huge_pages(void* block, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    // Linux; a hint only. A partial block at either end would be backed by small pages anyway.
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    if (first < end) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}
