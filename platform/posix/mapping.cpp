// Read-only views of input files on POSIX systems.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "platform/os.h"

bool os_map_file(const OsFile& file, std::uint64_t offset, std::uint64_t length,
                 OsMapping& mapping) {
    os_unmap_file(mapping);
    const int fd = static_cast<int>(file.native);
    struct stat info {};
    if (length == 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const std::uint64_t file_length = static_cast<std::uint64_t>(info.st_size);
    if (offset > file_length || length > file_length - offset) return false;
    // mmap takes offsets on page boundaries only: the view starts that much earlier.
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = offset % page;
    if (length > std::numeric_limits<std::size_t>::max() - lead ||
        offset - lead > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    const std::size_t base_length = static_cast<std::size_t>(lead + length);
    void* base =
        mmap(nullptr, base_length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset - lead));
    if (base == MAP_FAILED) return false;
    // Linux places a view this large on a 2 MiB boundary, so the file cache's huge pages can
    // back it in whole blocks, and a file not yet cached is read ahead in such blocks.
    os_advise_huge_pages(base, base_length);
    mapping.base = base;
    mapping.base_length = base_length;
    mapping.bytes = static_cast<const std::uint8_t*>(base) + lead;
    mapping.length = static_cast<std::size_t>(length);
    return true;
}

void os_unmap_file(OsMapping& mapping) {
    if (mapping.base != nullptr) (void)munmap(mapping.base, mapping.base_length);
    mapping.bytes = nullptr;
    mapping.length = 0;
    mapping.base = nullptr;
    mapping.base_length = 0;
}
