// The signal handler that empties a partly written result before the run ends.
#include "tool/partial_result.h"

#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kInterruptCount = sizeof kInterrupts / sizeof kInterrupts[0];

volatile std::sig_atomic_t partial_result_fd = -1;
struct sigaction replaced[kInterruptCount];

// Only async-signal-safe calls. The raised signal stays blocked until the handler returns,
// and then ends the process with the default action.
extern "C" void empty_then_end(int signal_number) {
    if (partial_result_fd >= 0) (void)!ftruncate(partial_result_fd, 0);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void guard_partial_result(int fd) {
    partial_result_fd = fd;
    struct sigaction action {};
    action.sa_handler = empty_then_end;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kInterrupts) sigaddset(&action.sa_mask, signal_number);
    for (std::size_t i = 0; i < kInterruptCount; ++i) {
        sigaction(kInterrupts[i], nullptr, &replaced[i]);
        // nohup and background jobs of a plain shell start with these ignored, on purpose.
        if (replaced[i].sa_handler != SIG_IGN) sigaction(kInterrupts[i], &action, nullptr);
    }
}

void release_partial_result() {
    for (std::size_t i = 0; i < kInterruptCount; ++i) {
        sigaction(kInterrupts[i], &replaced[i], nullptr);
    }
    partial_result_fd = -1;
}
