#include "cuda/ptx_text.h"

#include <cctype>

namespace cu {
namespace {

bool name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.' || c == '%';
}

} // namespace

std::string ptx_without_comments(std::string_view s)
{
    std::string out(s);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '/' && out[i + 1] == '/') {
            while (i < out.size() && out[i] != '\n')
                out[i++] = ' ';
        } else if (out[i] == '/' && out[i + 1] == '*') {
            const std::size_t end = out.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != '\n')
                    out[i] = ' ';
            --i;
        }
    }
    return out;
}

std::vector<ptx_entry> ptx_entries(std::string_view text)
{
    std::vector<ptx_entry> entries;
    const std::string_view entry = ".entry";
    for (std::size_t at = text.find(entry); at != std::string_view::npos; at = text.find(entry, at + 1)) {
        std::size_t i = at + entry.size();
        if (i >= text.size() || !std::isspace(static_cast<unsigned char>(text[i])))
            continue;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && name_char(text[i]))
            ++i;
        if (i > start)
            entries.push_back({text.substr(start, i - start), i});
    }
    return entries;
}

std::vector<std::string> ptx_entry_names(std::string_view ptx)
{
    const std::string text = ptx_without_comments(ptx);
    std::vector<std::string> names;
    for (const ptx_entry& e : ptx_entries(text))
        names.emplace_back(e.name);
    return names;
}

} // namespace cu
