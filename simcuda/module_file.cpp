#include "simcuda/module_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace simcuda {
namespace {

bool regular(const struct stat& st)
{
    return (st.st_mode & S_IFMT) == S_IFREG;
}

// Appends at most `max_bytes` + 1 bytes, so that a file that grew past its
// stat size is still caught as too large.
template <class Read>
FileStatus read_bounded(Read&& read, std::uint64_t max_bytes, std::string& text)
{
    char buffer[65536];
    for (;;) {
        long n = read(buffer, sizeof buffer);
        if (n < 0) return FileStatus::unreadable;
        if (n == 0) return FileStatus::ok;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) return FileStatus::too_large;
    }
}

} // namespace

#if defined(_WIN32)

FileStatus read_module_file(const char* path, std::uint64_t max_bytes, std::string& text)
{
    struct stat st;
    if (::stat(path, &st) != 0) return FileStatus::missing;
    if (!regular(st)) return FileStatus::not_regular;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return FileStatus::too_large;
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return FileStatus::unreadable;
    FileStatus status = read_bounded(
        [&](char* buffer, std::size_t size) -> long {
            std::size_t n = std::fread(buffer, 1, size, file);
            return n == 0 && std::ferror(file) ? -1 : static_cast<long>(n);
        },
        max_bytes, text);
    std::fclose(file);
    return status;
}

#else

FileStatus read_module_file(const char* path, std::uint64_t max_bytes, std::string& text)
{
    // stat first, so that opening has no effect on a device; then open
    // without blocking (a FIFO put in the file's place meanwhile) and check
    // again what was opened.
    struct stat st;
    if (::stat(path, &st) != 0) return errno == EOVERFLOW ? FileStatus::too_large : FileStatus::missing;
    if (!regular(st)) return FileStatus::not_regular;
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? FileStatus::missing : FileStatus::unreadable;
    FileStatus status = FileStatus::ok;
    if (::fstat(fd, &st) != 0)
        status = FileStatus::unreadable;
    else if (!regular(st))
        status = FileStatus::not_regular;
    else if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        status = FileStatus::too_large;
    else
        status = read_bounded(
            [&](char* buffer, std::size_t size) -> long {
                for (;;) {
                    ssize_t n = ::read(fd, buffer, size);
                    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
                }
            },
            max_bytes, text);
    ::close(fd);
    return status;
}

#endif

} // namespace simcuda
