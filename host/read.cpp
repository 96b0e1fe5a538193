// Reading a workbook file, bounded: a workbook comes from the user and may
// be anything the file system can name.
#include "host/xlhost.h"

#include <filesystem>
#include <fstream>

namespace xlhost {

std::string read_workbook(const std::string& path, std::string& text, std::size_t limit)
{
    text.clear();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return "it is a folder";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "it cannot be opened";
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        std::size_t got = std::size_t(in.gcount());
        if (text.size() + got > limit) {
            text.clear();
            return "it is larger than " + std::to_string(limit) + " bytes";
        }
        text.append(buffer, got);
    }
    if (in.bad())
        return "it could not be read";
    return {};
}

} // namespace xlhost
