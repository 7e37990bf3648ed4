// The interrupt guard on its own, in a child process per case: which interrupts clean up the
// result being written (empty it in place, or remove the replacement beside it), and how the
// child then ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os.h"
#include "tests/bmp_fixture.h"
#include "tests/run_process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

enum class Guarded { in_place, replacement };

// What the signal did before the guard: end the process; nothing, as under nohup or in a
// background job of a plain shell; or call a handler of the program (a fuzzer, say).
enum class Before { ends, ignored, handled };

extern "C" void carry_on(int) {}

struct GuardCase {
    int signal_number;
    Guarded guarded;
    Before before;
    bool released;  // the result was whole before the signal came
    bool cleaned;
    int ended_by;  // 0: the child went on and exited normally
};

TEST(InterruptGuard, InterruptsCleanUpAndEndTheProcess) {
    const GuardCase cases[] = {
        {SIGINT, Guarded::in_place, Before::ends, false, true, SIGINT},
        {SIGTERM, Guarded::in_place, Before::ends, false, true, SIGTERM},
        {SIGHUP, Guarded::in_place, Before::ends, false, true, SIGHUP},
        {SIGQUIT, Guarded::in_place, Before::ends, false, true, SIGQUIT},
        {SIGUSR1, Guarded::in_place, Before::ends, false, true, SIGUSR1},
        {SIGXFSZ, Guarded::in_place, Before::ends, false, true, SIGXFSZ},
        {SIGINT, Guarded::replacement, Before::ends, false, true, SIGINT},
        {SIGALRM, Guarded::replacement, Before::ends, false, true, SIGALRM},
        {SIGUSR2, Guarded::replacement, Before::ends, false, true, SIGUSR2},
        {SIGBUS, Guarded::replacement, Before::ends, false, true, SIGBUS},
        {SIGHUP, Guarded::in_place, Before::ignored, false, false, 0},
        {SIGINT, Guarded::replacement, Before::ignored, false, false, 0},
        {SIGALRM, Guarded::in_place, Before::handled, false, false, 0},
        {SIGTERM, Guarded::replacement, Before::handled, false, false, 0},
        {SIGTERM, Guarded::in_place, Before::ends, true, false, SIGTERM},
        {SIGTERM, Guarded::replacement, Before::ends, true, false, SIGTERM},
    };
    const std::vector<std::uint8_t> part = {'B', 'M', 1, 2, 3, 4};
    for (const GuardCase& c : cases) {
        const std::string label =
            std::string(strsignal(c.signal_number)) +
            (c.guarded == Guarded::in_place ? ", in place" : ", replacement") +
            (c.before == Before::ignored   ? ", ignored before"
             : c.before == Before::handled ? ", handled before"
                                           : "") +
            (c.released ? ", released" : "");
        TempDir dir;
        const std::string path = dir.file("output.bmp");
        write_file(path, part);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit no_core{0, 0};  // SIGQUIT and SIGXFSZ would leave a core file
            setrlimit(RLIMIT_CORE, &no_core);
            OsFile file(::open(path.c_str(), O_WRONLY));
            OsReplacement replacement;
            // A sanitizer takes SIGBUS for a crash of its own: the case says what came before.
            if (c.before == Before::ends) std::signal(c.signal_number, SIG_DFL);
            if (c.before == Before::ignored) std::signal(c.signal_number, SIG_IGN);
            if (c.before == Before::handled) std::signal(c.signal_number, carry_on);
            if (c.guarded == Guarded::in_place) {
                os_guard_result(&file, nullptr);
            } else {
                replacement.name = path;
                replacement.file = std::move(file);
                os_guard_result(nullptr, &replacement);
            }
            if (c.released) os_release_result_guard();
            std::raise(c.signal_number);
            _exit(0);
        }
        const ProcessResult ended = wait_for_process(pid);
        EXPECT_EQ(ended.signal, c.ended_by) << label;
        if (c.ended_by == 0) {
            EXPECT_EQ(ended.exit_code, 0) << label;
        }
        if (!c.cleaned) {
            EXPECT_EQ(read_file(path), part) << label;
        } else if (c.guarded == Guarded::in_place) {
            EXPECT_TRUE(read_file(path).empty()) << label;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << label;
        }
    }
}

}  // namespace
#else
TEST(InterruptGuard, InterruptsCleanUpAndEndTheProcess) {
    GTEST_SKIP() << "signals exist only on POSIX systems; on Windows the run's own test "
                    "(ConsoleEventWhileWriting) sends it a console event";
}
#endif
