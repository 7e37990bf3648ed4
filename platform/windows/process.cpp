// The process entry and standard output on Windows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "platform/windows/internal.h"

namespace {

UINT console_code_page = 0;

void restore_console_code_page() { SetConsoleOutputCP(console_code_page); }

}  // namespace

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
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Paths are printed as UTF-8; a console shows them so only in its UTF-8 code page, which
    // is put back when the run ends. Redirected, the bytes are those of every other system.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        console_code_page = GetConsoleOutputCP();
        if (console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(restore_console_code_page);
        }
    }
}
