// fork/exec with standard output on a given descriptor; the child's directory is set before
// exec.
#include "tests/run_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

pid_t start_process(const std::string& program, const std::vector<std::string>& args,
                    const std::string& directory, int out_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (out_fd != STDOUT_FILENO) {
        dup2(out_fd, STDOUT_FILENO);
        close(out_fd);
    }
    if (chdir(directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

ProcessResult wait_for_process(pid_t pid) {
    ProcessResult result;
    int status = 0;
    if (pid < 0) return result;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& directory) {
    int pipe_fds[2];  // close-on-exec, so the program holds only its standard output
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ProcessResult{};
    const pid_t pid = start_process(program, args, directory, pipe_fds[1]);
    close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    ProcessResult result = wait_for_process(pid);
    result.out = std::move(out);
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quivel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}
