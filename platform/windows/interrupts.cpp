// The interrupt guard on Windows: Ctrl-C, Ctrl-Break and closing the console while the result
// is being written first clean up, then end the process with the status Ctrl-C gives. The
// tool's handler is installed before anything else, so that the same status ends a run
// interrupted at any other moment too (Wine's own handler would end it with 0).
#include <windows.h>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace {

// The handler runs on a thread of its own while the writing thread goes on: it takes this
// lock, stops the writing thread, cleans up and ends the process without running any exit
// code (which could wait on a stream the stopped thread holds).
CRITICAL_SECTION guard_lock;
INIT_ONCE guard_ready = INIT_ONCE_STATIC_INIT;
HANDLE writing_thread = nullptr;
bool armed = false;
bool whole_run = false;  // installed for the whole run, not only while armed
bool handler_installed = false;
HANDLE to_empty = nullptr;
HANDLE replacement = nullptr;

BOOL CALLBACK prepare_guard(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&guard_lock);
    return TRUE;
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    EnterCriticalSection(&guard_lock);
    if (armed) {
        // The lock, held from here on, keeps the replacement from taking output.bmp's name; a
        // file written in place must also get no further write once it is emptied.
        if (to_empty != nullptr) {
            SuspendThread(writing_thread);  // its last write is complete, and no other follows
            LARGE_INTEGER start{};
            SetFilePointerEx(to_empty, start, nullptr, FILE_BEGIN);
            SetEndOfFile(to_empty);
        }
        if (replacement != nullptr) {
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            SetFileInformationByHandle(replacement, FileDispositionInfo, &gone, sizeof gone);
        }
    }
    if (armed || whole_run) {
        // No exit code runs (it could wait on a stream the writing thread holds), so the
        // console's code page is put back here.
        restore_console_code_page();
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    LeaveCriticalSection(&guard_lock);
    return FALSE;  // the next handler, in the end the system's, which ends the process
}

// Under the guard's lock.
void install_handler() {
    if (!handler_installed) handler_installed = SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace

void guard_replacement(HANDLE handle) {
    InitOnceExecuteOnce(&guard_ready, prepare_guard, nullptr, nullptr);
    EnterCriticalSection(&guard_lock);
    replacement = handle;
    LeaveCriticalSection(&guard_lock);
}

void enter_guarded_step() {
    InitOnceExecuteOnce(&guard_ready, prepare_guard, nullptr, nullptr);
    EnterCriticalSection(&guard_lock);
}

void leave_guarded_step() { LeaveCriticalSection(&guard_lock); }

void install_console_handler_for_run() {
    InitOnceExecuteOnce(&guard_ready, prepare_guard, nullptr, nullptr);
    EnterCriticalSection(&guard_lock);
    whole_run = true;
    install_handler();
    LeaveCriticalSection(&guard_lock);
}

void os_guard_result(const OsFile* empty, const OsReplacement* replacing) {
    InitOnceExecuteOnce(&guard_ready, prepare_guard, nullptr, nullptr);
    EnterCriticalSection(&guard_lock);
    if (writing_thread == nullptr) {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                        &writing_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    to_empty =
        empty != nullptr && empty->is_open() ? reinterpret_cast<HANDLE>(empty->native) : nullptr;
    replacement = replacing != nullptr && replacing->file.is_open()
                      ? reinterpret_cast<HANDLE>(replacing->file.native)
                      : nullptr;
    armed = true;
    install_handler();
    LeaveCriticalSection(&guard_lock);
}

void os_release_result_guard() {
    InitOnceExecuteOnce(&guard_ready, prepare_guard, nullptr, nullptr);
    EnterCriticalSection(&guard_lock);
    armed = false;
    to_empty = nullptr;
    replacement = nullptr;
    // A program that runs the tool's code in its own process (the tests) keeps its own
    // answer to Ctrl-C outside the guard.
    if (handler_installed && !whole_run) {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        handler_installed = false;
    }
    LeaveCriticalSection(&guard_lock);
}
