// The interrupt guard on POSIX systems: signals that end the process while the result is
// being written first clean up, then end it as they would have.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/posix/result_guard.h"

namespace {

// Every signal whose default action ends the process and that a handler can catch, but those
// of a fault in the process itself (SIGSEGV and its kind), and SIGPIPE, which the tool ignores.
// SIGBUS is among them: it is what touching the mapped input raises once another program has
// cut the file short, and the handler, which only empties or removes what it was told of, is
// as safe to run after it as after an interrupt.
constexpr int kInterrupts[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGALRM, SIGXFSZ,   SIGXCPU, SIGVTALRM, SIGPROF, SIGBUS};
constexpr std::size_t kInterruptCount = sizeof kInterrupts / sizeof kInterrupts[0];

struct sigaction replaced[kInterruptCount];
bool guarding = false;

volatile std::sig_atomic_t fd_to_empty = -1;
// The replacement's name, while it has one. The handler reads it only while name_ready is set,
// and the name is changed only while it is clear.
char name_to_remove[4096];
volatile std::sig_atomic_t name_ready = 0;

// Only async-signal-safe calls. The other interrupts stay blocked while it runs; the raised
// signal is delivered when the handler returns, with the default action.
extern "C" void clean_up_then_end(int signal_number) {
    if (fd_to_empty >= 0) (void)!ftruncate(fd_to_empty, 0);
    if (name_ready) (void)unlink(name_to_remove);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void guard_remove_name(const std::string& name) {
    name_ready = 0;
    if (name.empty() || name.size() >= sizeof name_to_remove) return;
    std::memcpy(name_to_remove, name.c_str(), name.size() + 1);
    name_ready = 1;
}

void os_guard_result(const OsFile* to_empty, const OsReplacement* replacement) {
    fd_to_empty =
        to_empty != nullptr && to_empty->is_open() ? static_cast<int>(to_empty->native) : -1;
    guard_remove_name(replacement != nullptr ? replacement->name : std::string());
    if (guarding) return;
    struct sigaction action {};
    action.sa_handler = clean_up_then_end;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kInterrupts) sigaddset(&action.sa_mask, signal_number);
    for (std::size_t i = 0; i < kInterruptCount; ++i) {
        sigaction(kInterrupts[i], nullptr, &replaced[i]);
        // Only a signal that would end the process: nohup and background jobs of a plain
        // shell start with some ignored, on purpose, and a program that runs the tool's code
        // in its own process (a fuzzer) may handle some itself.
        const bool ends_process =
            (replaced[i].sa_flags & SA_SIGINFO) == 0 && replaced[i].sa_handler == SIG_DFL;
        if (ends_process) sigaction(kInterrupts[i], &action, nullptr);
    }
    guarding = true;
}

void os_release_result_guard() {
    if (guarding) {
        for (std::size_t i = 0; i < kInterruptCount; ++i) {
            sigaction(kInterrupts[i], &replaced[i], nullptr);
        }
    }
    guarding = false;
    fd_to_empty = -1;
    name_ready = 0;
}
