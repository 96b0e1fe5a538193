#include "tests/alert/run_host.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace xll_test {

namespace {

fs::path program_dir()
{
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

std::string in_quotes(const std::string& s)
{
    return '"' + s + '"';
}

#if defined(_WIN32)
// The host started straight from its command line, its output and errors
// through one pipe: no command interpreter in between, which under Wine on
// a loaded machine now and then failed to start it ("Can't recognize ...",
// or no process at all). A failure to start says why in the output.
host_run run_directly(std::string command)
{
    host_run r;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE from = nullptr, to = nullptr;
    if (!CreatePipe(&from, &to, &inherited, 0)) {
        r.output = "CreatePipe failed: error " + std::to_string(GetLastError());
        return r;
    }
    SetHandleInformation(from, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = INVALID_HANDLE_VALUE;
    start.hStdOutput = to;
    start.hStdError = to;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                                        &process);
    const DWORD error = GetLastError();
    CloseHandle(to); // the pipe ends when the host's copy closes
    if (!started) {
        CloseHandle(from);
        r.output = "CreateProcess failed: error " + std::to_string(error) + " for " + command;
        return r;
    }
    char buffer[4096];
    for (DWORD n = 0; ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0;)
        r.output.append(buffer, n);
    CloseHandle(from);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code))
        r.status = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return r;
}
#endif

} // namespace

std::string beside_program(const std::string& name)
{
    return (program_dir() / name).string();
}

bool host_run::shows(const std::string& line) const
{
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        if (l == line)
            return true;
    }
    return false;
}

std::string host_run::cell(const std::string& name) const
{
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        if (l.rfind(name + ' ', 0) == 0) {
            auto end = l.find_last_not_of(' ');
            auto start = l.find_last_of(' ', end);
            return l.substr(start + 1, end - start);
        }
    }
    return {};
}

host_run run_host(const std::vector<std::string>& options, const std::string& workbook)
{
    const fs::path dir = program_dir();
#if defined(_WIN32)
    const fs::path host = dir / "xlhost.exe";
#else
    const fs::path host = dir / "xlhost";
#endif
    std::string command = in_quotes(host.string());
    for (const auto& o : options)
        command += ' ' + o;
    command += ' ' + in_quotes((dir / "alert_test_addin.xll").string());

    fs::path book;
    if (!workbook.empty()) {
        book = fs::temp_directory_path() / ("alert_workbook_" + std::to_string(
#if defined(_WIN32)
                                                                 GetCurrentProcessId()
#else
                                                                 ::getpid()
#endif
                                                                     ) + ".txt");
        std::ofstream(book) << workbook;
        command += ' ' + in_quotes(book.string());
    }
    host_run r;
#if defined(_WIN32)
    r = run_directly(command);
#else
    command += " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        r.output.append(buffer, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    if (!book.empty())
        fs::remove(book);
    return r;
}

} // namespace xll_test
