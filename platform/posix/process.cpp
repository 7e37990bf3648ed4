// The process entry and standard output on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/os.h"

OsArguments os_arguments(int argc, char** argv) {
    OsArguments arguments;
    for (int i = 0; i < argc; ++i) arguments.strings.emplace_back(argv[i]);
    point_at_strings(arguments);
    return arguments;
}

void os_prepare_console() {
    // A closed standard descriptor would be given to the next file opened, and the texts
    // printed would go into it. In order, so each open takes the lowest free one; where there
    // is no null device, the root directory holds the place, and writes to it fail.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) opened = ::open("/", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The texts are a report and the result is the file: a closed pipe or a file-size limit on
    // standard output makes a print fail, not the run; a file-size limit on the result fails
    // its write, which is reported and cleaned up.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}
