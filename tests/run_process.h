// Runs a program in a given directory and collects its standard output and exit status.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;     // everything written to standard output
    int exit_code = -1;  // as the shell sees it (0..255), or -1 if it did not exit normally
    int signal = 0;      // the signal that ended it, if one did
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& directory);

// Starts a program in a given directory with its standard output on out_fd, and returns at
// once with its process id (-1 if it could not be started). Other descriptors reach the
// program unless they are close-on-exec.
pid_t start_process(const std::string& program, const std::vector<std::string>& args,
                    const std::string& directory, int out_fd);

// Waits for a started program to end; out stays empty.
ProcessResult wait_for_process(pid_t pid);

// A fresh directory under the system's temporary directory, removed with its contents.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};
