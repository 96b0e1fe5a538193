#include "addin/run/signature.h"

#include "addin/run/failure.h"

#include <cctype>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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

namespace {

// The parses of recent texts: at most `max_kept`, each of at most
// `max_text` characters and of no more parameters than a call takes (others
// are parsed every time); when full, the table starts again.
class parses {
public:
    static constexpr std::size_t max_kept = 256, max_text = 4096;

    std::shared_ptr<const std::vector<parameter>> get(std::string_view text)
    {
        {
            std::shared_lock lock(mutex_); // every calculation thread's calls look here
            if (const auto found = kept_.find(text); found != kept_.end())
                return found->second;
        }
        auto made = std::make_shared<const std::vector<parameter>>(parse_signature(text));
        if (text.size() <= max_text && made->size() <= static_cast<std::size_t>(max_arguments)) {
            std::lock_guard lock(mutex_);
            if (kept_.size() >= max_kept)
                kept_.clear();
            kept_.emplace(text, made);
        }
        return made;
    }

    static parses& shared()
    {
        static parses p;
        return p;
    }

private:
    struct hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<parameter>>, hash, std::equal_to<>> kept_;
};

} // namespace

std::shared_ptr<const std::vector<parameter>> parsed_signature(std::string_view text)
{
    return parses::shared().get(text);
}

std::string label(const parameter& p, std::size_t index)
{
    return p.name.empty() ? "parameter " + std::to_string(index + 1) : "parameter " + std::to_string(index + 1) + " (" + p.name + ")";
}

} // namespace run
