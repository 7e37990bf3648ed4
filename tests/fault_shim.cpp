// Loaded into a run of the tool with LD_PRELOAD: fchmod fails with the error number given in
// QUIVEL_FCHMOD_ERRNO, as on a file system that keeps no permissions (FAT through FUSE, say).
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fchmod(int, mode_t) {
    const char* error = std::getenv("QUIVEL_FCHMOD_ERRNO");
    errno = error != nullptr ? std::atoi(error) : ENOSYS;
    return -1;
}
