// Read-only views of input files on Windows. While a view exists Windows refuses to cut the
// file short (ERROR_USER_MAPPED_FILE), so its pages stay readable to the end.
#include <windows.h>

#include <cstdint>
#include <limits>

#include "platform/os.h"

bool os_map_file(const OsFile& file, std::uint64_t offset, std::uint64_t length,
                 OsMapping& mapping) {
    os_unmap_file(mapping);
    const HANDLE handle = reinterpret_cast<HANDLE>(file.native);
    LARGE_INTEGER size{};
    if (length == 0 || GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
        return false;
    }
    const auto file_length = static_cast<std::uint64_t>(size.QuadPart);
    if (offset > file_length || length > file_length - offset) return false;
    // A view starts on a multiple of the allocation granularity (64 KiB).
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::uint64_t lead = offset % system.dwAllocationGranularity;
    if (length > std::numeric_limits<SIZE_T>::max() - lead) return false;
    const std::uint64_t start = offset - lead;
    // The section object may go at once: the view keeps it, and the file, alive.
    const HANDLE section = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (section == nullptr) return false;  // a directory, say
    void* base = MapViewOfFile(section, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(lead + length));
    CloseHandle(section);
    if (base == nullptr) return false;
    mapping.base = base;
    mapping.base_length = static_cast<std::size_t>(lead + length);
    mapping.bytes = static_cast<const std::uint8_t*>(base) + lead;
    mapping.length = static_cast<std::size_t>(length);
    return true;
}

void os_unmap_file(OsMapping& mapping) {
    if (mapping.base != nullptr) (void)UnmapViewOfFile(mapping.base);
    mapping.bytes = nullptr;
    mapping.length = 0;
    mapping.base = nullptr;
    mapping.base_length = 0;
}
