// The operating system's services as the tool uses them: files, memory, interrupts, CPU state
// and the process entry. One implementation per system family, each in a folder of its own:
// platform/posix (Linux and macOS) and platform/windows. Outside platform/ no file includes a
// system header, so the rest of the code compiles unchanged everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- Files ----

// An open file: a descriptor on POSIX, a HANDLE on Windows (-1 when closed on both). Closed on
// destruction.
struct OsFile {
    std::intptr_t native = -1;
    OsFile() = default;
    explicit OsFile(std::intptr_t handle) : native(handle) {}
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    OsFile(OsFile&& other) noexcept : native(other.native) { other.native = -1; }
    OsFile& operator=(OsFile&& other) noexcept;
    ~OsFile();
    bool is_open() const { return native != -1; }
};
void os_close(OsFile& file);

// Opens a file (path in UTF-8) for binary reading with a hint that it will be read from start
// to end. A directory opens too; reading it fails.
[[nodiscard]] bool os_open_for_reading(const char* path, OsFile& file);

// The file's length in bytes, 64-bit everywhere.
[[nodiscard]] bool os_file_length(const OsFile& file, std::uint64_t& length);

// Reads up to length bytes from offset, retrying short and interrupted reads. Returns the
// bytes delivered (fewer only at the end of the file), or -1 on a read error.
[[nodiscard]] std::int64_t os_read_at(const OsFile& file, void* into, std::size_t length,
                                      std::uint64_t offset);

// True when path names an existing file that is the open one (device and inode on POSIX,
// volume serial number and file index on Windows), whatever links lead to it.
[[nodiscard]] bool os_same_file(const char* path, const OsFile& file);

// ---- The result file ----

enum class OsResultKind {
    regular,  // replaced whole at the end, or written in place where no file can sit beside it
    stream,   // a named pipe or a device: written directly, there is nothing to replace or empty
};

// Opens or creates the result file without truncating it, takes the exclusive lock that tells
// runs apart, makes sure that the locked file is still the one the name leads to (another run
// may have renamed its result over it meanwhile; it is then opened again), and only then
// empties a regular file. A named pipe is locked but not emptied, a device neither; a file
// system that cannot lock is used without. False when the file cannot be opened or another
// run holds the lock (the file is then left untouched). replace_path is the name that a
// finished result takes: the name itself, or where a symbolic link leads.
[[nodiscard]] bool os_open_result(const char* name, OsFile& file, OsResultKind& kind,
                                  std::string& replace_path);

// A new file in the directory of replace_path that takes its name once it is whole. On Linux
// it has no name until it is whole (O_TMPFILE); it is then named
// replace_path.<process id>-<n>.tmp for the moment before the rename, and elsewhere from the
// start. The interrupt guard knows each name from the moment it exists.
struct OsReplacement {
    OsFile file;
    std::string name;  // empty while the file has no name
};

enum class OsCreateResult {
    created,
    refused,  // the directory takes no new file: the result may be written in place
    failed,
};

// Creates the replacement with the permissions of like (the result file as opened), or with
// the file system's own where it keeps none.
[[nodiscard]] OsCreateResult os_create_replacement(const std::string& replace_path,
                                                   const OsFile& like, OsReplacement& replacement);

enum class OsCommitResult {
    committed,
    refused,  // the directory does not let it replace the file (sticky, another owner); the
              // file as opened is still open and locked, so it may be written in place
    failed,
};

// Makes the replacement's bytes durable, locks it as os_open_result locks the result file,
// and gives it the name replace_path in one step. It then holds the lock until it is closed.
// replaced is the result file as opened: POSIX keeps it open (and locked) until the caller
// closes it; Windows cannot give its name to another file while it is open, and closes it
// first where it must.
[[nodiscard]] OsCommitResult os_commit_replacement(OsReplacement& replacement,
                                                   const std::string& replace_path,
                                                   OsFile& replaced);

// Closes the replacement and removes its name, if it has one.
void os_discard_replacement(OsReplacement& replacement);

// Removes replacements of replace_path that runs killed before their rename left behind
// (replace_path.<process id>-<n>.tmp): only those whose process no longer runs and that no
// one holds locked. Only a run that holds the result file's lock calls it.
void os_remove_stale_replacements(const std::string& replace_path);

// Cuts a regular file back to empty.
[[nodiscard]] bool os_empty_file(const OsFile& file);

// A buffered binary output stream ("wb") on a second handle to the same file, so closing the
// stream reports deferred write errors while the file stays open. nullptr on failure.
[[nodiscard]] std::FILE* os_open_stream(const OsFile& file);

// Writes length bytes at offset, retrying short and interrupted writes. False when any of them
// cannot be written (a full disk, a file-size limit).
[[nodiscard]] bool os_write_at(const OsFile& file, const void* bytes, std::size_t length,
                               std::uint64_t offset);

// Starts carrying length bytes of the file from offset to its storage, without waiting for
// them (Linux); elsewhere nothing. A hint that shortens the sync that comes later.
void os_start_writeback(const OsFile& file, std::uint64_t offset, std::uint64_t length);

// ---- Interrupts while writing the result ----

// From here on an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT and the other signals that end a
// process by default, with SIGBUS from a mapped input cut short; Ctrl-C, Ctrl-Break and
// closing the console on Windows) first empties
// to_empty, when it is open, and removes the replacement's file, when it has one; then the
// process ends as the interrupt would have ended it. A signal ignored or handled when this
// is called is left as it is. Both records must outlive the guard. Called again while armed, it
// only changes what is cleaned up. The replacement's file is followed as it is created, named and
// removed.
void os_guard_result(const OsFile* to_empty, const OsReplacement* replacement);

// Puts back what os_guard_result replaced.
void os_release_result_guard();

// ---- Memory ----

// A block of size bytes starting on a multiple of alignment (a power of two), or nullptr.
[[nodiscard]] void* os_obtain_aligned(std::size_t size, std::size_t alignment);
void os_release_aligned(void* block);

// Zero-filled pages mapped from the system for size bytes, or nullptr; os_unmap gives them back
// to the system at once.
[[nodiscard]] void* os_map_zeroed(std::size_t size);
void os_unmap(void* block, std::size_t size);

// Asks for huge pages over the whole 2 MiB blocks inside a block; a hint only.
void os_advise_huge_pages(void* block, std::size_t size);

// ---- CPU state that only the operating system can tell ----

// The state components (XCR0 bits) that this process may use, given what XGETBV returned:
// Linux grants the AMX tile data only on request, macOS enables AVX-512 lazily and says so
// through sysctl, Windows says which it has enabled through GetEnabledXStateFeatures.
std::uint64_t os_usable_state(std::uint64_t xcr0);

// Whether the operating system reports the ARM dot-product instructions (SDOT, UDOT): the
// auxiliary vector on Linux, sysctl on macOS, IsProcessorFeaturePresent on Windows. False on
// every other CPU.
bool os_reports_arm_dotprod();

// ---- Process ----

// The command line as UTF-8 strings: Windows reads its wide-character command line, elsewhere
// the arguments pass through. values ends with a null pointer, as argv does.
struct OsArguments {
    std::vector<std::string> strings;
    std::vector<char*> values;
    int count() const { return static_cast<int>(strings.size()); }
};
OsArguments os_arguments(int argc, char** argv);

// Sets values to point at strings (for the implementations of os_arguments).
void point_at_strings(OsArguments& arguments);

// The first thing a run does. Standard input, output and error opened on the null device
// where they are closed, so that no file the run opens takes their place (and a text printed
// goes into it); standard output unbuffered, so each text reaches a console when printed; a
// closed pipe or a file-size limit on it failing a print rather than ending the process, and
// a file-size limit failing a write of the result. On Windows, the console-event handler
// installed, so that Ctrl-C at any moment ends the run with the status it gives.
void os_prepare_console();

// ---- Mapped files ----

// A read-only, private view of part of a file: its pages come from the file cache as they are
// touched, with no copy. It stays valid after the file is closed: a mapping holds its own
// reference to the file on POSIX and on Windows. Unmapped on destruction.
struct OsMapping {
    const std::uint8_t* bytes = nullptr;  // the first byte asked for
    std::size_t length = 0;
    void* base = nullptr;  // where the view starts: the offset rounded down to what the system maps
    std::size_t base_length = 0;
    OsMapping() = default;
    OsMapping(const OsMapping&) = delete;
    OsMapping& operator=(const OsMapping&) = delete;
    OsMapping(OsMapping&& other) noexcept;
    OsMapping& operator=(OsMapping&& other) noexcept;
    ~OsMapping();
    bool is_mapped() const { return base != nullptr; }
};

// Maps length bytes of a regular file from offset, with huge pages asked for over the whole
// 2 MiB blocks of the view. False, with nothing mapped, where the system cannot serve it: a
// pipe, a device or anything else that is not a regular file, a length of zero, a range that
// runs past the file's end or does not fit the address space. The caller then reads instead.
// POSIX: should another program cut the file short while it is mapped, touching a page past
// its new end raises SIGBUS and the run ends there, by that signal. That is accepted: a read
// racing the same change gets a short or a mixed picture, and the interrupt guard cleans up as
// after any interrupt before writing (the result file empty, no replacement left); copying the
// pixels out to guard against it would undo the point of mapping. Windows refuses to cut a
// file short while a view of it exists.
[[nodiscard]] bool os_map_file(const OsFile& file, std::uint64_t offset, std::uint64_t length,
                               OsMapping& mapping);
void os_unmap_file(OsMapping& mapping);

// ---- For tests only ----

// Points between two steps where a test may stop the process, or do what another run would
// do meanwhile: after the result file is opened and before it is locked, and after the
// replacement has its name and before it is renamed.
enum class OsStep { before_result_lock, before_rename };
// Called at each such point when set; never set by the tool.
extern void (*os_test_step_hook)(OsStep step);
