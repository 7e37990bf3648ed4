// fork/exec with standard output on a given descriptor; the child's directory is set before
// exec. The temporary directories are the same on every system.
#include "tests/run_process.h"

#include <filesystem>
#include <random>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Who the next child of start_process runs as: -1 for this process's own user.
long child_uid = -1;
long child_gid = -1;

bool unprivileged_user(std::uint32_t& uid, std::uint32_t& gid) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return false;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    return true;
}

}  // namespace

ProcessHandle start_process(const std::string& program, const std::vector<std::string>& args,
                            const std::string& directory, std::intptr_t out) {
    const int out_fd = static_cast<int>(out);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (child_uid >= 0) {
        const gid_t gid = static_cast<gid_t>(child_gid);
        const uid_t uid = static_cast<uid_t>(child_uid);
        // Run by root, setgid and setuid set the real, effective and saved ids alike (macOS
        // has no setresuid).
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(126);
        }
    }
    if (out_fd != STDOUT_FILENO) {
        dup2(out_fd, STDOUT_FILENO);
        close(out_fd);
    }
    // A signal that dumps core must not leave a core file among the files a test checks.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (chdir(directory.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

ProcessResult wait_for_process(ProcessHandle process) {
    ProcessResult result;
    int status = 0;
    const pid_t pid = static_cast<pid_t>(process);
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
    if (pipe(pipe_fds) != 0) return ProcessResult{};
    fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
    const ProcessHandle pid = start_process(program, args, directory, pipe_fds[1]);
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

namespace {

// Whether the user may run program where it lies: a build under a directory that only root
// may enter (one that mktemp made, say) is out of the unprivileged user's reach.
bool may_run(const std::string& program, std::uint32_t uid, std::uint32_t gid) {
    const pid_t pid = fork();
    if (pid == 0) {
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
        _exit(dropped && access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool run_process_unprivileged(const std::string& program, const std::vector<std::string>& args,
                              const std::string& directory, ProcessResult& result) {
    if (geteuid() != 0) {
        result = run_process(program, args, directory);
        return true;
    }
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    if (!unprivileged_user(uid, gid)) return false;
    // Out of its reach, the user runs a copy that everyone may read and run; not of a script
    // (an emulator's), which names a program the copy would not bring along.
    TempDir copy;
    std::string runnable = program;
    if (!may_run(program, uid, gid)) {
        namespace fs = std::filesystem;
        char start[2] = {};
        if (std::FILE* f = std::fopen(program.c_str(), "rb")) {
            if (std::fread(start, 1, 2, f) != 2) start[0] = 0;
            std::fclose(f);
        }
        if (start[0] == '#' && start[1] == '!') return false;
        runnable = copy.file(fs::path(program).filename().string());
        std::error_code error;
        fs::copy_file(program, runnable, error);
        chmod(copy.path.c_str(), 0755);
        chmod(runnable.c_str(), 0755);
    }
    child_uid = uid;
    child_gid = gid;
    result = run_process(runnable, args, directory);
    child_uid = -1;
    child_gid = -1;
    // 126: the user could not be taken; 127: the program could not be started as that user.
    return result.exit_code != 126 && result.exit_code != 127;
}
#endif

TempDir::TempDir() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
        const std::filesystem::path candidate = base / ("quivel-test-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) path = candidate.generic_string();
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::set<std::string> directory_entries(const std::string& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::u8string name = entry.path().filename().u8string();  // UTF-8 everywhere
        names.insert(std::string(name.begin(), name.end()));
    }
    return names;
}
