#include "addin/run/ptx_entry.h"

#include "cuda/ptx_text.h"

#include <cctype>
#include <string>

namespace run {
namespace {

std::size_t type_bytes(std::string_view t)
{
    if (t.size() < 3 || (t[1] != 'b' && t[1] != 'u' && t[1] != 's' && t[1] != 'f'))
        return 0;
    const std::string_view bits = t.substr(2);
    if (bits == "8")
        return 1;
    if (bits == "16")
        return 2;
    if (bits == "32")
        return 4;
    if (bits == "64")
        return 8;
    return 0;
}

// ".param .align 8 .b8 name[16]" or ".param .u64 .ptr .global name": 0 when
// it cannot be read.
std::size_t parameter_bytes(std::string_view p)
{
    std::size_t element = 0, count = 1;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i])))
            ++i;
        const std::size_t start = i;
        while (i < p.size() && !std::isspace(static_cast<unsigned char>(p[i])))
            ++i;
        const std::string_view w = p.substr(start, i - start);
        if (w.empty())
            break;
        if (w[0] == '.') {
            if (const std::size_t b = type_bytes(w))
                element = b;
            continue;
        }
        if (const std::size_t open = w.find('['); open != std::string_view::npos) {
            const std::size_t close = w.find(']', open);
            if (close == std::string_view::npos || close == open + 1)
                return 0;
            count = 0;
            for (std::size_t k = open + 1; k < close; ++k) {
                if (!std::isdigit(static_cast<unsigned char>(w[k])) || count > (1u << 20))
                    return 0;
                count = count * 10 + static_cast<std::size_t>(w[k] - '0');
            }
        }
    }
    return element * count;
}

} // namespace

std::optional<std::vector<std::size_t>> entry_parameters(std::string_view ptx, std::string_view kernel)
{
    const std::string text = cu::ptx_without_comments(ptx);
    for (const cu::ptx_entry& e : cu::ptx_entries(text)) {
        if (e.name != kernel)
            continue;
        std::size_t i = e.end;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        std::vector<std::size_t> sizes;
        if (i >= text.size() || text[i] != '(')
            return sizes; // no parameter list: none
        const std::size_t close = text.find(')', i);
        if (close == std::string::npos)
            return std::nullopt;
        const std::string_view list = std::string_view(text).substr(i + 1, close - i - 1);
        if (list.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return sizes;
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = list.find(',', from);
            const std::size_t bytes = parameter_bytes(list.substr(from, comma == list.npos ? list.npos : comma - from));
            if (bytes == 0)
                return std::nullopt;
            sizes.push_back(bytes);
            if (comma == list.npos)
                break;
            from = comma + 1;
        }
        return sizes;
    }
    return std::nullopt;
}

bool is_ptx(std::string_view source)
{
    const std::string text = cu::ptx_without_comments(source);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && std::string_view(text).substr(first, 8) == ".version";
}

} // namespace run
