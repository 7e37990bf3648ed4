// The process entry and standard output on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace {

UINT console_code_page = 0;

void restore_at_exit() { restore_console_code_page(); }

}  // namespace

void restore_console_code_page() {
    if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

std::wstring wide_from_utf8(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.pop_back();  // the terminating null
    return wide;
}

std::string utf8_from_wide(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

OsArguments os_arguments(int argc, char** argv) {
    OsArguments arguments;
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) arguments.strings.push_back(utf8_from_wide(wide[i]));
        LocalFree(wide);
    } else {
        for (int i = 0; i < argc; ++i) arguments.strings.emplace_back(argv[i]);
    }
    point_at_strings(arguments);
    return arguments;
}

void os_prepare_console() {
    install_console_handler_for_run();
    // A missing standard handle is given the null device, as POSIX opens a closed descriptor
    // on it, so that nothing printed goes astray.
    constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        const HANDLE current = GetStdHandle(kStandard[fd]);
        if (current != nullptr && current != INVALID_HANDLE_VALUE) continue;
        const int null_device = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_device < 0) continue;
        if (null_device != fd) {
            _dup2(null_device, fd);
            _close(null_device);
        }
        SetStdHandle(kStandard[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Paths are printed as UTF-8; a console shows them so only in its UTF-8 code page, which
    // is put back when the run ends. Redirected, the bytes are those of every other system.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        console_code_page = GetConsoleOutputCP();
        if (console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(restore_at_exit);
        } else {
            console_code_page = 0;
        }
    }
}
