// Loaded into a run of the tool with LD_PRELOAD, makes a system call fail there, each only
// when its variable is set:
// - fchmod fails with the error number in QUIVEL_FCHMOD_ERRNO, as on a file system that keeps
//   no permissions (FAT through FUSE, say);
// - pwrite fails once, with EIO and nothing written, when its bytes would cover the file offset
//   in QUIVEL_PWRITE_FAILS_AT: a disk error in the middle of a file, after which writing on
//   would succeed.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool pwrite_fails(std::size_t length, long long offset) {
    static bool failed_once = false;
    const char* at = std::getenv("QUIVEL_PWRITE_FAILS_AT");
    if (at == nullptr || failed_once) return false;
    const long long byte = std::atoll(at);
    failed_once = offset <= byte && byte - offset < static_cast<long long>(length);
    return failed_once;
}

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) {
    const char* error = std::getenv("QUIVEL_FCHMOD_ERRNO");
    if (error == nullptr) return next_definition<int (*)(int, mode_t)>("fchmod")(fd, mode);
    errno = std::atoi(error);
    return -1;
}

extern "C" ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) {
    if (pwrite_fails(length, offset)) {
        errno = EIO;
        return -1;
    }
    return next_definition<ssize_t (*)(int, const void*, std::size_t, off_t)>("pwrite")(
        fd, bytes, length, offset);
}
