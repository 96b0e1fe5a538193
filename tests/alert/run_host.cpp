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
    command += " 2>&1";

    host_run r;
#if defined(_WIN32)
    // cmd.exe strips the outer quotes of a command that starts with one.
    command = in_quotes(command);
    FILE* p = _popen(command.c_str(), "r");
#else
    FILE* p = ::popen(command.c_str(), "r");
#endif
    if (!p)
        return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        r.output.append(buffer, n);
#if defined(_WIN32)
    r.status = _pclose(p);
#else
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    if (!book.empty())
        fs::remove(book);
    return r;
}

} // namespace xll_test
