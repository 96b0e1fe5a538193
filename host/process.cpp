#include "host/process.h"

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace xlhost {

#if defined(_WIN32)

namespace {

std::string quoted(const std::string& s)
{
    // The rules by which the C runtime splits a command line.
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

} // namespace

bool Child::start(const std::string& program, const std::vector<std::string>& args, std::string& error)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr, to = nullptr, from = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &to, &inherit, 0) || !CreatePipe(&from, &child_out, &inherit, 0)) {
        error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    SetHandleInformation(to, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = quoted(program);
    for (const auto& a : args)
        line += " " + quoted(a);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!ok) {
        error = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
        CloseHandle(to);
        CloseHandle(from);
        return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    to_ = to;
    from_ = from;
    started_ = true;
    return true;
}

bool Child::write_all(const void* data, std::size_t n)
{
    return to_ && xlhost::write_all(reinterpret_cast<std::intptr_t>(to_), data, n);
}

bool Child::read_exact(void* data, std::size_t n)
{
    return from_ && xlhost::read_exact(reinterpret_cast<std::intptr_t>(from_), data, n);
}

void Child::close_input()
{
    if (to_)
        CloseHandle(to_);
    to_ = nullptr;
}

void Child::kill()
{
    if (process_)
        TerminateProcess(process_, 9);
}

void Child::wait()
{
    close_input();
    if (process_) {
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
        process_ = nullptr;
    }
    if (from_)
        CloseHandle(from_);
    from_ = nullptr;
    started_ = false;
}

std::string own_program()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
}

void take_standard_streams(std::intptr_t& in, std::intptr_t& out)
{
    in = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
    // A handle of our own: moving the runtime's stdout below closes the one
    // it had.
    HANDLE self = GetCurrentProcess(), own = nullptr;
    DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
    out = reinterpret_cast<std::intptr_t>(own);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, err);
    _dup2(_fileno(stderr), _fileno(stdout));
}

bool read_exact(std::intptr_t in, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(in), p, DWORD(n), &got, nullptr) || got == 0)
            return false;
        p += got;
        n -= got;
    }
    return true;
}

bool write_all(std::intptr_t out, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        DWORD put = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(out), p, DWORD(n), &put, nullptr) || put == 0)
            return false;
        p += put;
        n -= put;
    }
    return true;
}

#else

bool Child::start(const std::string& program, const std::vector<std::string>& args, std::string& error)
{
    // A worker that has died must not take the host with it.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec, so that no other worker holds these pipes open.
    if (pipe2(in, O_CLOEXEC) != 0)
        return error = std::string("cannot make a pipe: ") + std::strerror(errno), false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        error = "cannot start " + program + ": " + std::strerror(rc);
        close(in[1]);
        close(out[0]);
        return false;
    }
    pid_ = pid;
    to_ = in[1];
    from_ = out[0];
    started_ = true;
    return true;
}

bool Child::write_all(const void* data, std::size_t n)
{
    return to_ >= 0 && xlhost::write_all(to_, data, n);
}

bool Child::read_exact(void* data, std::size_t n)
{
    return from_ >= 0 && xlhost::read_exact(from_, data, n);
}

void Child::close_input()
{
    if (to_ >= 0)
        close(to_);
    to_ = -1;
}

void Child::kill()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

void Child::wait()
{
    close_input();
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (from_ >= 0)
        close(from_);
    from_ = -1;
    started_ = false;
}

std::string own_program()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? std::size_t(n) : 0);
}

void take_standard_streams(std::intptr_t& in, std::intptr_t& out)
{
    in = dup(0);
    out = dup(1);
    fcntl(int(in), F_SETFD, FD_CLOEXEC);
    fcntl(int(out), F_SETFD, FD_CLOEXEC);
    dup2(2, 1);
}

bool read_exact(std::intptr_t in, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t got = read(int(in), p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= std::size_t(got);
    }
    return true;
}

bool write_all(std::intptr_t out, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t put = write(int(out), p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= std::size_t(put);
    }
    return true;
}

#endif

Child::~Child()
{
    try {
        wait();
    } catch (...) {
    }
}

} // namespace xlhost
