// Shared by the files of platform/windows only.
#pragma once

#include <windows.h>

#include <string>

// UTF-8, as the rest of the tool holds text, to the UTF-16 of Windows' file calls and back.
std::wstring wide_from_utf8(const std::string& text);
std::string utf8_from_wide(const wchar_t* text);

// Installs the console-event handler for the rest of the process: an event ends it with the
// status of Ctrl-C at any moment, cleaning up first while the guard is armed.
void install_console_handler_for_run();

// Puts back the console's code page where the run changed it.
void restore_console_code_page();

// The replacement's handle that an interrupt must remove; nullptr when there is none.
void guard_replacement(HANDLE handle);

// Holds off the console-event handler across a step that must not be cut in two (creating
// the replacement and marking it, giving it its name, telling the guard so), for as long as
// the object lives.
void enter_guarded_step();
void leave_guarded_step();
struct GuardedStep {
    GuardedStep() { enter_guarded_step(); }
    ~GuardedStep() { leave_guarded_step(); }
    GuardedStep(const GuardedStep&) = delete;
    GuardedStep& operator=(const GuardedStep&) = delete;
};
