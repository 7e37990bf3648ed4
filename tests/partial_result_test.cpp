// The interrupt guard on its own, in a child process per case: which signals empty the
// guarded file, and how the child then ends.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/bmp_fixture.h"
#include "tests/run_process.h"
#include "tool/partial_result.h"

namespace {

struct GuardCase {
    int signal_number;
    bool ignored_before;  // as under nohup, or in a background job of a plain shell
    bool released;        // the result was whole before the signal came
    bool emptied;
    int ended_by;         // 0: the child went on and exited normally
};

TEST(PartialResult, InterruptsEmptyTheGuardedFileAndEndTheProcess) {
    const GuardCase cases[] = {
        {SIGINT, false, false, true, SIGINT},
        {SIGTERM, false, false, true, SIGTERM},
        {SIGHUP, false, false, true, SIGHUP},
        {SIGHUP, true, false, false, 0},
        {SIGINT, true, false, false, 0},
        {SIGTERM, false, true, false, SIGTERM},
    };
    const std::vector<std::uint8_t> part = {'B', 'M', 1, 2, 3, 4};
    for (const GuardCase& c : cases) {
        const std::string label = std::string(strsignal(c.signal_number)) +
                                  (c.ignored_before ? ", ignored before" : "") +
                                  (c.released ? ", released" : "");
        TempDir dir;
        const std::string path = dir.file("output.bmp");
        write_file(path, part);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY);
            if (c.ignored_before) std::signal(c.signal_number, SIG_IGN);
            guard_partial_result(fd);
            if (c.released) release_partial_result();
            std::raise(c.signal_number);
            _exit(0);
        }
        const ProcessResult ended = wait_for_process(pid);
        EXPECT_EQ(ended.signal, c.ended_by) << label;
        if (c.ended_by == 0) {
            EXPECT_EQ(ended.exit_code, 0) << label;
        }
        EXPECT_EQ(read_file(path), c.emptied ? std::vector<std::uint8_t>{} : part) << label;
    }
}

}  // namespace
