// Running korvane-host from a test, and the scratch folders such runs write to,
// on Linux (fork and exec, mkdtemp) and on Windows (CreateProcess).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#ifndef NOUSER
#define NOUSER
#endif
#include <windows.h>

#include <atomic>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace kvtest {

namespace fs = std::filesystem;

/// A new empty folder under the system's temporary folder; empty on failure.
inline fs::path MakeScratchDir(const std::string& prefix) {
#ifdef _WIN32
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                          std::to_string(counter++));
        std::error_code error;
        if (fs::create_directory(dir, error)) return dir;
    }
    return {};
#else
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
#endif
}

/// How a program run by RunProgramStatus ended.
struct ProgramStatus {
    bool started = false;
    bool exited = false;  // ended through exit, with `exitCode`
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, when it did not exit
};

/// Runs `program` with `args`, its standard output going to `out` and its error
/// output to `err` (to `out` as well when `err` is empty); `env` holds variables
/// set for the program alone.
inline ProgramStatus RunProgramStatus(const fs::path& program, const std::vector<std::string>& args,
                                      const fs::path& out, const fs::path& err = {},
                                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ProgramStatus result;
#ifdef _WIN32
    // One argument as the C runtime splits a command line: quoted, with the
    // backslashes before a quote or the end doubled.
    auto quote = [](const std::wstring& arg) {
        std::wstring q = L"\"";
        size_t slashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
            slashes = 0;
            q += c;
        }
        q.append(2 * slashes, L'\\');
        return q + L"\"";
    };
    const std::wstring exe = fs::absolute(program).wstring();
    std::wstring line = quote(exe);
    for (const std::string& a : args) line += L" " + quote(fs::u8path(a).wstring());

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto open = [&](const fs::path& p) {
        return CreateFileW(fs::absolute(p).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    for (const auto& [name, value] : env)
        SetEnvironmentVariableW(fs::u8path(name).wstring().c_str(), fs::u8path(value).wstring().c_str());
    HANDLE outHandle = open(out);
    HANDLE errHandle = err.empty() ? outHandle : open(err);
    if (outHandle != INVALID_HANDLE_VALUE && errHandle != INVALID_HANDLE_VALUE) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = outHandle;
        startup.hStdError = errHandle;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process)) {
            result.started = true;
            WaitForSingleObject(process.hProcess, INFINITE);
            DWORD exitCode = 0;
            if (GetExitCodeProcess(process.hProcess, &exitCode)) {
                result.exited = true;
                result.exitCode = int(exitCode);
            }
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }
    if (errHandle != outHandle && errHandle != INVALID_HANDLE_VALUE) CloseHandle(errHandle);
    if (outHandle != INVALID_HANDLE_VALUE) CloseHandle(outHandle);
    return result;
#else
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outName = out.string(), errName = err.string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = errName.empty() ? o : open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
    result.started = true;
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
#endif
}

/// RunProgramStatus's exit code, or -1 when the program could not be started or
/// did not exit normally.
inline int RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& out,
                      const fs::path& err = {}) {
    const ProgramStatus status = RunProgramStatus(program, args, out, err);
    return status.exited ? status.exitCode : -1;
}

/// The folder of the running test program.
inline fs::path ProgramDir() {
#ifdef _WIN32
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    return fs::path(path).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

}  // namespace kvtest
