// The process entry and standard output on POSIX systems.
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
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The texts are a report and the result is the file: a closed pipe on standard output
    // makes a print fail, not the run.
    std::signal(SIGPIPE, SIG_IGN);
}
