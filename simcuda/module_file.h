// Reading a module file without ever blocking: only regular files are
// opened (a FIFO, a device such as /dev/zero or a folder is refused before
// any read), and no more than a given number of bytes is read.
#pragma once

#include <cstdint>
#include <string>

namespace simcuda {

enum class FileStatus { ok, missing, not_regular, unreadable, too_large };

FileStatus read_module_file(const char* path, std::uint64_t max_bytes, std::string& text);

} // namespace simcuda
