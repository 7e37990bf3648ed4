// Aligned blocks and mapped pages on Windows. Large pages need a privilege that a console tool does
// not hold, so there is no huge-page hint.
#include <malloc.h>
#include <windows.h>

#include "platform/os.h"

void* os_obtain_aligned(std::size_t size, std::size_t alignment) {
    return _aligned_malloc(size == 0 ? 1 : size, alignment);
}

void os_release_aligned(void* block) { _aligned_free(block); }

void* os_map_zeroed(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void os_unmap(void* block, std::size_t) { VirtualFree(block, 0, MEM_RELEASE); }

void os_advise_huge_pages(void*, std::size_t) {}
