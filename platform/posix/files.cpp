// Files on POSIX systems (Linux, macOS): inputs, the result file and its replacement.
// Only calls that POSIX.1-2008 and macOS both have, save where a Linux-only call is named.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/posix/result_guard.h"

namespace {

int fd_of(const OsFile& file) { return static_cast<int>(file.native); }

// The directory part of a path, "." for a bare name.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last part of a path.
std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside path for its replacement: unique to this process, tried again while taken.
std::string replacement_name(const std::string& path, unsigned attempt) {
    return path + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

constexpr unsigned kNameAttempts = 100;

// Whether name is a replacement's name for a file named base (base.<pid>-<n>.tmp), and whose.
bool is_replacement_of(const char* name, const std::string& base, long& pid) {
    if (std::strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.') {
        return false;
    }
    const char* at = name + base.size() + 1;
    char* end = nullptr;
    errno = 0;
    pid = std::strtol(at, &end, 10);
    // A process id is a positive int: anything else would ask kill about a process group.
    if (end == at || *at < '0' || *at > '9' || errno != 0 || pid <= 0 || pid > 0x7fffffffL ||
        *end != '-') {
        return false;
    }
    at = end + 1;
    (void)std::strtoul(at, &end, 10);
    return end != at && *at >= '0' && *at <= '9' && std::strcmp(end, ".tmp") == 0;
}

bool process_runs(long pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;  // EPERM: another user's
}

// Failures to create a file that mean the directory takes none from this run; in place,
// output.bmp itself may still be written.
bool directory_refuses(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

// Failures of a permission change that mean the file system keeps no permissions (FAT through
// FUSE, say): the file then has what the file system gives it.
bool permissions_unsupported(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

void at_step(OsStep step) {
    if (os_test_step_hook != nullptr) os_test_step_hook(step);
}

constexpr unsigned kOpenAttempts = 100;

// An exclusive lock without waiting. False only when another open file holds one: a file
// system that cannot lock (ENOLCK, EOPNOTSUPP) lets the run go on as it would without locks.
bool lock_or_unsupported(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

bool flush_to_disk(int fd) {
#if defined(__APPLE__)
    return fsync(fd) == 0;  // macOS has no fdatasync in its headers
#else
    return fdatasync(fd) == 0;
#endif
}

#if defined(O_TMPFILE)
// Linux: a file without a name in directory, which linkat can name later through /proc.
int open_unnamed(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat through_proc {};
    if (stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &through_proc) != 0) {
        ::close(fd);  // without /proc it could never be named
        return -1;
    }
    return fd;
}

bool give_name(OsReplacement& replacement, const std::string& replace_path) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd_of(replacement.file));
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        replacement.name = replacement_name(replace_path, attempt);
        guard_remove_name(replacement.name);
        if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, replacement.name.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) break;
    }
    replacement.name.clear();
    guard_remove_name(replacement.name);
    return false;
}
#else
int open_unnamed(const std::string&) { return -1; }
bool give_name(OsReplacement&, const std::string&) { return false; }
#endif

}  // namespace

void os_close(OsFile& file) {
    if (file.is_open()) ::close(fd_of(file));
    file.native = -1;
}

bool os_open_for_reading(const char* path, OsFile& file) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
#if defined(POSIX_FADV_SEQUENTIAL)
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
#elif defined(F_RDAHEAD)
    (void)fcntl(fd, F_RDAHEAD, 1);  // macOS
#endif
    file = OsFile(fd);
    return true;
}

bool os_file_length(const OsFile& file, std::uint64_t& length) {
    // Seeking, not fstat: a pipe has no length and must fail here rather than block in a read.
    const off_t end = lseek(fd_of(file), 0, SEEK_END);
    if (end < 0 || lseek(fd_of(file), 0, SEEK_SET) < 0) return false;
    length = static_cast<std::uint64_t>(end);
    return true;
}

std::int64_t os_read_at(const OsFile& file, void* into, std::size_t length, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            pread(fd_of(file), bytes + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool os_same_file(const char* path, const OsFile& file) {
    struct stat named {};
    struct stat open_file {};
    if (stat(path, &named) != 0 || fstat(fd_of(file), &open_file) != 0) return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

bool os_open_result(const char* name, OsFile& file, OsResultKind& kind, std::string& replace_path) {
    for (unsigned attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Opened without truncating: another run may hold the file, and only the lock says so.
        OsFile opened(::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        struct stat info {};
        if (!opened.is_open() || fstat(fd_of(opened), &info) != 0) return false;
        const bool regular = S_ISREG(info.st_mode);
        at_step(OsStep::before_result_lock);
        // A device is shared by the whole system and has no content to guard.
        if ((regular || S_ISFIFO(info.st_mode)) && !lock_or_unsupported(fd_of(opened))) {
            return false;
        }
        // Another run may have renamed its result over the name since it was opened: the lock
        // is then on a file that no longer has it.
        if (regular && !os_same_file(name, opened)) continue;
        if (regular && ftruncate(fd_of(opened), 0) != 0) return false;

        // The result replaces the file a symbolic link leads to, not the link.
        replace_path = name;
        struct stat link {};
        if (regular && lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
            if (char* resolved = realpath(name, nullptr)) {
                replace_path = resolved;
                free(resolved);
            }
        }
        kind = regular ? OsResultKind::regular : OsResultKind::stream;
        file = std::move(opened);
        return true;
    }
    return false;
}

OsCreateResult os_create_replacement(const std::string& replace_path, const OsFile& like,
                                     OsReplacement& replacement) {
    struct stat info {};
    if (fstat(fd_of(like), &info) != 0) return OsCreateResult::failed;
    int fd = open_unnamed(directory_of(replace_path));
    int error = 0;
    replacement.name.clear();
    for (unsigned attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
        // Known to the guard before it exists: an interrupt in between removes a name that is
        // not there yet, or one this process id's earlier owner left.
        replacement.name = replacement_name(replace_path, attempt);
        guard_remove_name(replacement.name);
        fd = ::open(replacement.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error != EEXIST) break;
    }
    if (fd < 0) {
        replacement.name.clear();
        guard_remove_name(replacement.name);
        return directory_refuses(error) ? OsCreateResult::refused : OsCreateResult::failed;
    }
    replacement.file = OsFile(fd);
    // The result keeps the permissions output.bmp had (or was created with).
    if (fchmod(fd, info.st_mode & 0777) != 0 && !permissions_unsupported(errno)) {
        os_discard_replacement(replacement);
        return OsCreateResult::failed;
    }
    return OsCreateResult::created;
}

OsCommitResult os_commit_replacement(OsReplacement& replacement, const std::string& replace_path,
                                     OsFile&) {
    const int fd = fd_of(replacement.file);
    // Durable before it takes the name: after a power loss the name holds the old file or the
    // whole new one, never blocks that were not yet written.
    if (!flush_to_disk(fd) || !lock_or_unsupported(fd)) return OsCommitResult::failed;
    if (replacement.name.empty() && !give_name(replacement, replace_path)) {
        return OsCommitResult::failed;
    }
    at_step(OsStep::before_rename);
    if (rename(replacement.name.c_str(), replace_path.c_str()) != 0) {
        // A sticky directory refuses to let another user's file be replaced.
        return errno == EPERM || errno == EACCES ? OsCommitResult::refused : OsCommitResult::failed;
    }
    replacement.name.clear();
    guard_remove_name(replacement.name);
    return OsCommitResult::committed;
}

void os_discard_replacement(OsReplacement& replacement) {
    os_close(replacement.file);
    if (!replacement.name.empty()) (void)unlink(replacement.name.c_str());
    replacement.name.clear();
    guard_remove_name(replacement.name);
}

void os_remove_stale_replacements(const std::string& replace_path) {
    const std::string directory = directory_of(replace_path);
    const std::string base = base_of(replace_path);
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        long pid = 0;
        if (!is_replacement_of(entry->d_name, base, pid) || pid == getpid() || process_runs(pid)) {
            continue;
        }
        // A process id can be another's by now; the lock a replacement takes before its
        // rename still tells whether someone holds it.
        const std::string path = directory + "/" + entry->d_name;
        const OsFile stale(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!stale.is_open() || fstat(fd_of(stale), &info) != 0 || !S_ISREG(info.st_mode) ||
            !lock_or_unsupported(fd_of(stale))) {
            continue;
        }
        (void)unlink(path.c_str());
    }
    closedir(listing);
}

bool os_empty_file(const OsFile& file) { return ftruncate(fd_of(file), 0) == 0; }

std::FILE* os_open_stream(const OsFile& file) {
    const int second = fcntl(fd_of(file), F_DUPFD_CLOEXEC, 0);
    if (second < 0) return nullptr;
    std::FILE* stream = fdopen(second, "wb");
    if (stream == nullptr) ::close(second);
    return stream;
}

bool os_write_at(const OsFile& file, const void* bytes, std::size_t length, std::uint64_t offset) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put =
            pwrite(fd_of(file), from + done, length - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void os_start_writeback(const OsFile& file, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
    // Queues the pages for writing and returns; a failure shows in the sync before the rename.
    (void)sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}
