#include "addin/run/signature.h"

#include "addin/run/failure.h"

#include <cctype>

namespace run {
namespace {

struct named {
    const char* name;
    scalar type;
};
constexpr named types[] = {{"i32", scalar::i32}, {"u32", scalar::u32}, {"i64", scalar::i64},
                           {"u64", scalar::u64}, {"f32", scalar::f32}, {"f64", scalar::f64}};

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && space(s[i]))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !space(s[i]))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

bool identifier(std::string_view s)
{
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

// "TYPE" or "TYPE[]", with the brackets possibly apart from the name
// ("f32 []" is refused: the brackets belong to the type).
parameter one(std::string_view text, std::size_t index)
{
    // Made only to refuse: a call reads its Signature every time.
    const auto where = [&] {
        return "Signature parameter " + std::to_string(index + 1) + " (\"" + std::string(text) + "\")";
    };
    std::vector<std::string_view> w = words(text);
    if (w.empty())
        refuse("Signature parameter " + std::to_string(index + 1) + " is empty.");
    parameter p{scalar::i32, false, direction::in, ""};
    bool directed = false;
    std::size_t k = 0;
    if (w[k] == "in" || w[k] == "out" || w[k] == "inout") {
        p.dir = w[k] == "in" ? direction::in : w[k] == "out" ? direction::out : direction::inout;
        directed = true;
        ++k;
    }
    if (k == w.size())
        refuse(where() + " has no type; give one of i32 u32 i64 u64 f32 f64.");
    std::string_view type = w[k++];
    if (type.size() >= 2 && type.substr(type.size() - 2) == "[]") {
        p.array = true;
        type.remove_suffix(2);
    }
    const named* found = nullptr;
    for (const named& n : types)
        if (type == n.name)
            found = &n;
    if (!found)
        refuse(where() + ": \"" + std::string(type) + "\" is not one of i32 u32 i64 u64 f32 f64.");
    p.type = found->type;
    if (k < w.size()) {
        if (!identifier(w[k]))
            refuse(where() + ": \"" + std::string(w[k]) + "\" is not a name.");
        p.name = w[k++];
    }
    if (k < w.size())
        refuse(where() + " has more than a direction, a type and a name.");
    if (directed && !p.array && p.dir != direction::in)
        refuse(where() + " is a scalar: only arrays (TYPE[]) can be out or inout.");
    return p;
}

} // namespace

std::size_t size_of(scalar type) noexcept
{
    switch (type) {
    case scalar::i32:
    case scalar::u32:
    case scalar::f32:
        return 4;
    default:
        return 8;
    }
}

const char* name_of(scalar type) noexcept
{
    for (const named& n : types)
        if (n.type == type)
            return n.name;
    return "?";
}

std::vector<parameter> parse_signature(std::string_view text)
{
    std::vector<parameter> out;
    if (words(text).empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        out.push_back(one(piece, out.size()));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

std::string label(const parameter& p, std::size_t index)
{
    return p.name.empty() ? "parameter " + std::to_string(index + 1) : "parameter " + std::to_string(index + 1) + " (" + p.name + ")";
}

} // namespace run
