// Loaded into a run of the tool with LD_PRELOAD, makes a system call fail there, each only
// when its variable is set:
// - fchmod fails with the error number in QUIVEL_FCHMOD_ERRNO, as on a file system that keeps
//   no permissions (FAT through FUSE, say);
// - pwrite fails once, with EIO and nothing written, when its bytes would cover the file offset
//   in QUIVEL_PWRITE_FAILS_AT: a disk error in the middle of a file, after which writing on
//   would succeed;
// - open fails with EOPNOTSUPP when asked for a file without a name (O_TMPFILE) and
//   QUIVEL_NO_UNNAMED_FILES is set, as on a file system that has none, and as on macOS.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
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

#if defined(O_TMPFILE)
namespace {

bool unnamed_refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE || std::getenv("QUIVEL_NO_UNNAMED_FILES") == nullptr)
        return false;
    errno = EOPNOTSUPP;
    return true;
}

// open or open64 (name), unless it is refused; the mode argument is there only when the flags
// create a file.
int open_unless_refused(const char* name, const char* path, int flags, va_list arguments) {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = creates ? va_arg(arguments, mode_t) : 0;
    if (unnamed_refused(flags)) return -1;
    return next_definition<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_unless_refused("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = open_unless_refused("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}
#endif
