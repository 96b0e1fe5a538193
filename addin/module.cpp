#include "addin/module.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace addin {

void check_module_file(const char* function, const std::string& path)
{
    namespace fs = std::filesystem;
    auto refuse = [&](const std::string& why) {
        return std::runtime_error(std::string(function) + ": module file \"" + path + "\" " + why);
    };
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    if (ec || !fs::exists(status))
        throw refuse("does not exist.");
    if (!fs::is_regular_file(status))
        throw refuse(fs::is_directory(status) ? "is a folder, not a file."
                                              : "is not a regular file (a device or a pipe).");
    const std::uintmax_t size = fs::file_size(fs::path(path), ec);
    if (ec)
        throw refuse("cannot be read: " + ec.message() + ".");
    if (size > max_module_file_bytes)
        throw refuse("is " + std::to_string(size) + " bytes, more than the " +
                     std::to_string(max_module_file_bytes) + " a module may have.");
}

std::vector<std::string> ptx_kernels(std::string_view text)
{
    std::vector<std::string> names;
    const std::string_view entry = ".entry";
    for (std::size_t at = text.find(entry); at != std::string_view::npos; at = text.find(entry, at + 1)) {
        std::size_t i = at + entry.size();
        if (i >= text.size() || !std::isspace(static_cast<unsigned char>(text[i])))
            continue;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                                   text[i] == '$' || text[i] == '.'))
            ++i;
        if (i > start)
            names.emplace_back(text.substr(start, i - start));
    }
    return names;
}

std::vector<std::string> Module::Kernels() const
{
    if (from_text_)
        return kernels_;
    try {
        check_module_file("", file_);
    }
    catch (const std::exception&) {
        return {};
    }
    std::ifstream in(std::filesystem::path(file_), std::ios::binary);
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ptx_kernels(text);
}

} // namespace addin
