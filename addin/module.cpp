#include "addin/module.h"

#include <algorithm>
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

namespace {

// The module file's text; empty when it cannot be read now.
std::string file_text(const std::string& file)
{
    try {
        check_module_file("", file);
    }
    catch (const std::exception&) {
        return {};
    }
    std::ifstream in(std::filesystem::path(file), std::ios::binary);
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text;
}

// The text without its comments, each replaced by a space.
std::string without_comments(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            i = std::min(text.find('\n', i), text.size());
            out += ' ';
        }
        else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            out += ' ';
        }
        else
            out += text[i++];
    }
    return out;
}

// Bytes of a PTX fundamental type; 0 for anything else.
std::size_t type_bytes(std::string_view t)
{
    if (t == ".b8" || t == ".u8" || t == ".s8")
        return 1;
    if (t == ".b16" || t == ".u16" || t == ".s16" || t == ".f16" || t == ".bf16")
        return 2;
    if (t == ".b32" || t == ".u32" || t == ".s32" || t == ".f32" || t == ".f16x2" || t == ".bf16x2")
        return 4;
    if (t == ".b64" || t == ".u64" || t == ".s64" || t == ".f64")
        return 8;
    if (t == ".b128")
        return 16;
    return 0;
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// One `.param` declaration: its size and alignment; false when unreadable.
bool read_param(std::string_view decl, std::size_t& size, std::size_t& align)
{
    std::size_t type = 0, explicit_align = 0, count = 1;
    bool pointer = false, named = false;
    for (std::size_t i = 0; i < decl.size();) {
        while (i < decl.size() && is_space(decl[i]))
            ++i;
        if (i == decl.size())
            break;
        std::size_t end = i;
        if (decl[i] == '[') {
            end = decl.find(']', i);
            if (end == std::string_view::npos)
                return false;
            const std::string_view n = decl.substr(i + 1, end - i - 1);
            std::size_t v = 0;
            if (n.empty() || n.size() > 9)
                return false;
            for (char c : n) {
                if (c < '0' || c > '9')
                    return false;
                v = v * 10 + static_cast<std::size_t>(c - '0');
            }
            count *= v;
            i = end + 1;
            continue;
        }
        while (end < decl.size() && !is_space(decl[end]) && decl[end] != '[')
            ++end;
        const std::string_view word = decl.substr(i, end - i);
        i = end;
        if (word == ".param" || word == ".global" || word == ".const" || word == ".shared" || word == ".local")
            continue;
        if (word == ".ptr") {
            pointer = true; // a later .align is the pointee's
            continue;
        }
        if (word == ".align") {
            while (i < decl.size() && is_space(decl[i]))
                ++i;
            std::size_t v = 0, digits = 0;
            for (; i < decl.size() && decl[i] >= '0' && decl[i] <= '9' && digits < 6; ++i, ++digits)
                v = v * 10 + static_cast<std::size_t>(decl[i] - '0');
            if (digits == 0)
                return false;
            if (!pointer)
                explicit_align = v;
            continue;
        }
        if (word.starts_with(".")) {
            type = type_bytes(word);
            if (type == 0)
                return false;
            continue;
        }
        named = true;
    }
    if (type == 0 || !named || count == 0 || count > (1u << 20))
        return false;
    size = type * count;
    align = explicit_align ? explicit_align : type;
    return align != 0 && (align & (align - 1)) == 0;
}

} // namespace

std::optional<std::vector<ptx_param>> ptx_kernel_params(std::string_view source, std::string_view name)
{
    const std::string text = without_comments(source);
    const std::string_view entry = ".entry";
    for (std::size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) {
        std::size_t i = at + entry.size();
        if (i >= text.size() || !is_space(text[i]))
            continue;
        while (i < text.size() && is_space(text[i]))
            ++i;
        if (text.compare(i, name.size(), name) != 0)
            continue;
        i += name.size();
        if (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                                text[i] == '$' || text[i] == '.'))
            continue; // a longer name
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::vector<ptx_param> params;
        if (i >= text.size() || text[i] != '(')
            return params; // no list: no parameters
        const std::size_t close = text.find(')', i);
        if (close == std::string::npos)
            return std::nullopt;
        const std::string_view list = std::string_view(text).substr(i + 1, close - i - 1);
        if (list.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return params;
        std::size_t end = 0;
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t comma = std::min(list.find(',', from), list.size());
            std::size_t size = 0, align = 1;
            if (!read_param(list.substr(from, comma - from), size, align))
                return std::nullopt;
            const std::size_t offset = (end + align - 1) / align * align;
            params.push_back({offset, size});
            end = offset + size;
            from = comma + 1;
        }
        return params;
    }
    return std::nullopt;
}

std::string kernel_offer(const std::vector<std::string>& kernels, std::string_view wanted)
{
    std::string offered;
    bool mangled = false;
    for (const std::string& k : kernels) {
        offered += (offered.empty() ? "" : ", ") + k;
        // A mangled name holds the plain one after its length: _Z6squarePf.
        const std::string marker = std::to_string(wanted.size()) + std::string(wanted);
        if (!wanted.empty() && k.starts_with("_Z") && k.find(marker) != std::string::npos)
            mangled = true;
    }
    std::string text = "kernels in the module: " + (kernels.empty() ? std::string("none found") : offered);
    if (mangled)
        text += "; declare the kernel extern \"C\" to look it up by its own name";
    return text;
}

std::vector<std::string> Module::Kernels() const
{
    if (from_text_)
        return kernels_;
    return cu::ptx_entry_names(file_text(file_));
}

std::optional<std::vector<ptx_param>> Module::KernelParams(const std::string& name) const
{
    for (const auto& [kernel, params] : params_)
        if (kernel == name)
            return params;
    if (from_text_)
        return std::nullopt;
    params_.emplace_back(name, ptx_kernel_params(file_text(file_), name));
    return params_.back().second;
}

} // namespace addin
