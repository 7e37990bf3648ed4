// Files on Windows: inputs, the result file and its replacement. Every path is UTF-8 and
// reaches the wide-character calls, so names outside the ANSI code page work; every file is
// binary; sizes and offsets are 64-bit.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace {

HANDLE handle_of(const OsFile& file) { return reinterpret_cast<HANDLE>(file.native); }

OsFile file_of(HANDLE handle) {
    return OsFile(handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle));
}

// Other programs may read, write, rename and delete a file while it is open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Runs lock one byte far beyond any real file's end: Windows locks are mandatory, so a lock
// on the content would stop the run's own writes through its second handle.
constexpr ULONGLONG kLockOffset = ULONGLONG{1} << 62;

// An exclusive lock without waiting. False only when another handle holds it: a file system
// that cannot lock lets the run go on as it would without locks.
bool lock_or_unsupported(HANDLE handle) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kLockOffset);
    at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return true;
    }
    return GetLastError() != ERROR_LOCK_VIOLATION;
}

bool set_delete_on_close(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

std::string replacement_name(const std::string& path, unsigned attempt) {
    return path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) +
           ".tmp";
}

// Where a positioned read or write starts.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// What one ReadFile or WriteFile call moves at most: it counts in a DWORD.
DWORD next_chunk(std::size_t left) {
    return static_cast<DWORD>(std::min<std::size_t>(left, std::size_t{1} << 30));
}

constexpr unsigned kNameAttempts = 100;
constexpr unsigned kOpenAttempts = 100;

void at_step(OsStep step) {
    if (os_test_step_hook != nullptr) os_test_step_hook(step);
}

}  // namespace

void os_close(OsFile& file) {
    if (file.is_open()) CloseHandle(handle_of(file));
    file.native = -1;
}

bool os_open_for_reading(const char* path, OsFile& file) {
    // Backup semantics let a directory open, as on POSIX; reading it then fails.
    const HANDLE handle = CreateFileW(
        wide_from_utf8(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    file = file_of(handle);
    return true;
}

bool os_file_length(const OsFile& file, std::uint64_t& length) {
    LARGE_INTEGER size{};
    if (GetFileType(handle_of(file)) != FILE_TYPE_DISK || !GetFileSizeEx(handle_of(file), &size)) {
        return false;
    }
    length = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

std::int64_t os_read_at(const OsFile& file, void* into, std::size_t length, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED position = at_offset(offset + done);
        DWORD got = 0;
        if (!ReadFile(handle_of(file), bytes + done, next_chunk(length - done), &got, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

bool os_same_file(const char* path, const OsFile& file) {
    OsFile named =
        file_of(CreateFileW(wide_from_utf8(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    if (!named.is_open() || !GetFileInformationByHandle(handle_of(named), &a) ||
        !GetFileInformationByHandle(handle_of(file), &b)) {
        return false;
    }
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool os_open_result(const char* name, OsFile& file, OsResultKind& kind, std::string& replace_path) {
    for (unsigned attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Opened without truncating: another run may hold the file, and only the lock says so.
        OsFile opened = file_of(CreateFileW(wide_from_utf8(name).c_str(), GENERIC_WRITE, kShareAll,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!opened.is_open()) return false;
        const bool regular = GetFileType(handle_of(opened)) == FILE_TYPE_DISK;
        at_step(OsStep::before_result_lock);
        if (regular && !lock_or_unsupported(handle_of(opened))) return false;
        // Another run may have renamed its result over the name since it was opened: the lock
        // is then on a file that no longer has it.
        if (regular && !os_same_file(name, opened)) continue;
        if (regular && !os_empty_file(opened)) return false;
        kind = regular ? OsResultKind::regular : OsResultKind::stream;
        replace_path = name;
        file = std::move(opened);
        return true;
    }
    return false;
}

OsCreateResult os_create_replacement(const std::string& replace_path, const OsFile&,
                                     OsReplacement& replacement) {
    // One step for the console-event handler: a Ctrl-C between the file's creation and its
    // mark for deletion would otherwise end the run with the file left behind.
    const GuardedStep step;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (unsigned attempt = 0; handle == INVALID_HANDLE_VALUE && attempt < kNameAttempts;
         ++attempt) {
        replacement.name = replacement_name(replace_path, attempt);
        handle = CreateFileW(wide_from_utf8(replacement.name).c_str(), GENERIC_WRITE | DELETE,
                             kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (handle == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        replacement.name.clear();
        // A folder that takes no new file from this user, or a write-protected medium.
        return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT
                   ? OsCreateResult::refused
                   : OsCreateResult::failed;
    }
    replacement.file = file_of(handle);
    // Until it is whole the file goes with its last handle, so that a process ended by force
    // (TerminateProcess, a crash) leaves nothing behind.
    if (!set_delete_on_close(handle, true)) {
        os_discard_replacement(replacement);
        return OsCreateResult::failed;
    }
    guard_replacement(handle);
    return OsCreateResult::created;
}

// Never refused: Windows lets go of the file as opened before its last attempt, so it cannot
// be written in place after that.
OsCommitResult os_commit_replacement(OsReplacement& replacement, const std::string& replace_path,
                                     OsFile& replaced) {
    const HANDLE handle = handle_of(replacement.file);
    // Durable before it takes the name: after a power loss the name holds the old file or the
    // whole new one.
    if (!FlushFileBuffers(handle)) return OsCommitResult::failed;
    // The lock goes on a handle that may only read: one with delete access, as the writing
    // handle has, would stop every program that opens output.bmp without sharing delete.
    OsFile holder = file_of(ReOpenFile(handle, GENERIC_READ, kShareAll, 0));
    if (!holder.is_open() || !lock_or_unsupported(handle_of(holder))) {
        return OsCommitResult::failed;
    }
    const std::wstring from = wide_from_utf8(replacement.name);
    const std::wstring to = wide_from_utf8(replace_path);
    constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    bool moved = false;
    at_step(OsStep::before_rename);
    {
        const GuardedStep step;
        moved = set_delete_on_close(handle, false) && MoveFileExW(from.c_str(), to.c_str(), kMove);
        if (!moved && GetLastError() == ERROR_ACCESS_DENIED && replaced.is_open()) {
            // A file open anywhere, even by this run, cannot be replaced: the replacement holds
            // the lock already, so the file it replaces can go first.
            os_close(replaced);
            moved = MoveFileExW(from.c_str(), to.c_str(), kMove) != 0;
        }
        if (!moved) (void)set_delete_on_close(handle, true);
        if (moved) {
            replacement.name.clear();
            guard_replacement(nullptr);
        }
    }
    if (!moved) return OsCommitResult::failed;
    replacement.file = std::move(holder);
    return OsCommitResult::committed;
}

void os_discard_replacement(OsReplacement& replacement) {
    guard_replacement(nullptr);
    if (replacement.file.is_open()) (void)set_delete_on_close(handle_of(replacement.file), true);
    os_close(replacement.file);
    if (!replacement.name.empty()) DeleteFileW(wide_from_utf8(replacement.name).c_str());
    replacement.name.clear();
}

// A replacement is deleted with its last handle until it takes the name, so nothing is left.
void os_remove_stale_replacements(const std::string&) {}

bool os_empty_file(const OsFile& file) {
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN) &&
           SetEndOfFile(handle_of(file));
}

std::FILE* os_open_stream(const OsFile& file) {
    HANDLE second = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle_of(file), GetCurrentProcess(), &second, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(second), _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(second);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) _close(descriptor);
    return stream;
}

bool os_write_at(const OsFile& file, const void* bytes, std::size_t length, std::uint64_t offset) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    std::size_t done = 0;
    while (done < length) {
        OVERLAPPED position = at_offset(offset + done);
        DWORD put = 0;
        if (!WriteFile(handle_of(file), from + done, next_chunk(length - done), &put, &position) ||
            put == 0) {
            return false;
        }
        done += put;
    }
    return true;
}

// The system writes cached pages out on its own; FlushFileBuffers before the rename waits.
void os_start_writeback(const OsFile&, std::uint64_t, std::uint64_t) {}
