// CreateProcessW with standard output on a given handle, in a given directory.
#include <windows.h>

#include "tests/run_process.h"

namespace {

// Converts UTF-8 to UTF-16: the first call, with length -1, counts the terminating null too, so
// pop_back drops it; if conversion fails (length 0) the one-character buffer leaves an empty
// string.
std::wstring wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), length);
    result.pop_back();
    return result;
}

// One argument as CommandLineToArgvW reads it back: quoted, with backslashes doubled before
// a quote and quotes escaped.
std::wstring quoted(const std::wstring& argument) {
    // Each run of backslashes is held back until its next character shows whether it must be
    // doubled; for example a\"b becomes "a\\\"b" (three backslashes, then the quote).
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

}  // namespace

ProcessHandle start_process(const std::string& program, const std::vector<std::string>& args,
                            const std::string& directory, std::intptr_t out) {
    std::wstring command_line = quoted(wide(program));
    for (const auto& a : args) command_line += L" " + quoted(wide(a));
    const HANDLE out_handle = reinterpret_cast<HANDLE>(out);
    // Without one (-1), the program starts with no standard output at all.
    const bool has_out = out != -1;
    // The handle is inheritable only for the CreateProcessW call; it is cleared again after the
    // call, so later starts do not pass it on.
    if (has_out) SetHandleInformation(out_handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // Only the output handle is inherited.
    SIZE_T list_size = 0;
    // With no list given, this call only reports the size that a list of one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_bytes(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    InitializeProcThreadAttributeList(attributes, 1, 0, &list_size);
    HANDLE inherited = out_handle;
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // Standard input and standard error are this process's own.
    startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = has_out ? out_handle : nullptr;
    startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Without an output, no handle list is given and bInheritHandles is FALSE, so nothing is
    // inherited at all.
    startup.lpAttributeList = has_out ? attributes : nullptr;
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                                   has_out ? TRUE : FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   wide(directory).c_str(), &startup.StartupInfo, &started);
    DeleteProcThreadAttributeList(attributes);
    if (has_out) SetHandleInformation(out_handle, HANDLE_FLAG_INHERIT, 0);
    // -1 is the value that wait_for_process takes as "never started".
    if (!ok) return -1;
    // Only the process handle is kept; wait_for_process closes it, so each handle can be waited on
    // once.
    CloseHandle(started.hThread);
    return reinterpret_cast<ProcessHandle>(started.hProcess);
}

ProcessResult wait_for_process(ProcessHandle process) {
    ProcessResult result;
    if (process == -1) return result;
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    DWORD code = 0;
    if (WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(handle, &code)) {
        result.windows_code = code;
        // The low byte is the status as a POSIX shell would see it: a Windows code of -3
        // (0xFFFFFFFD) gives 253.
        result.exit_code = static_cast<int>(code & 0xFF);
    }
    CloseHandle(handle);
    return result;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& directory) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return ProcessResult{};
    const ProcessHandle process =
        start_process(program, args, directory, reinterpret_cast<std::intptr_t>(write_end));
    // The parent's copy of the write end must be closed, or ReadFile would never see the pipe end
    // once the program exits.
    CloseHandle(write_end);
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        out.append(buffer, got);
    }
    CloseHandle(read_end);
    ProcessResult result = wait_for_process(process);
    // A CR is dropped only when an LF follows it: "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) result.out += out[i];
    }
    result.raw_out = std::move(out);
    return result;
}

bool run_process_unprivileged(const std::string& program, const std::vector<std::string>& args,
                              const std::string& directory, ProcessResult& result) {
    // Windows has no unprivileged user to switch to, so this always reports success.
    result = run_process(program, args, directory);
    return true;
}
