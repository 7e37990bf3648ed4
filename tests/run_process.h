// Runs a program in a given directory and collects its standard output and exit status, and a
// fresh directory to run it in. fork and exec on POSIX, CreateProcessW on Windows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ProcessResult {
    std::string out;      // everything written to standard output; on Windows with CR LF read
                          // back as LF, the line end of the texts everywhere else
    std::string raw_out;  // Windows: the bytes as written
    int exit_code = -1;   // as a POSIX shell sees it (0..255; on Windows the low byte), or -1
                          // if it did not exit normally
    int signal = 0;       // POSIX: the signal that ended it, if one did
    std::uint32_t windows_code = 0;  // Windows: the whole exit code (%ERRORLEVEL%)
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& directory);

// As run_process, but a test run by root runs the program as the unprivileged user "nobody"
// (POSIX), so that what root may do regardless (write a read-only file, replace another
// user's file) is out of its reach; false when it cannot be had. Elsewhere as run_process.
bool run_process_unprivileged(const std::string& program, const std::vector<std::string>& args,
                              const std::string& directory, ProcessResult& result);

// A started program: its process id on POSIX, its process handle on Windows; -1 if it could
// not be started.
using ProcessHandle = std::intptr_t;

// Starts a program in a given directory with its standard output on out (a descriptor on
// POSIX, a HANDLE on Windows; -1 on Windows: none at all), and returns at once. On POSIX other
// descriptors reach the program unless they are close-on-exec; on Windows only out is inherited,
// and the program shares the console of the caller, if it has one.
ProcessHandle start_process(const std::string& program, const std::vector<std::string>& args,
                            const std::string& directory, std::intptr_t out);

// Waits for a started program to end; out stays empty.
ProcessResult wait_for_process(ProcessHandle process);

// A fresh directory under the system's temporary directory, removed with its contents.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The names in a directory, in UTF-8.
std::set<std::string> directory_entries(const std::string& directory);
