// A private temporary folder for a fuzz target's files, removed at exit.
// On a memory file system when there is one: the registry stand-in syncs
// every value it writes, which costs a disk write per input elsewhere.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

inline std::filesystem::path& private_folder_path()
{
    static std::filesystem::path p;
    return p;
}

inline std::filesystem::path make_private_folder(const char* name)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = std::getenv("TMPDIR") ? fs::temp_directory_path()
                    : fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
    std::string pattern = (base / (std::string("xll-fuzz-") + name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        std::fprintf(stderr, "%s fuzzer: no temporary folder in %s\n", name, base.c_str());
        std::abort();
    }
    private_folder_path() = pattern;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(private_folder_path(), ignored);
    });
    return pattern;
}

} // namespace fuzz
