#include "host/text.h"

#include <cctype>
#include <cstdlib>

namespace xlhost {

namespace {

char fold(char c)
{
    return char(std::tolower(static_cast<unsigned char>(c)));
}

// Does pattern p (from i) match a prefix of t (from j)?
bool prefix_match(const std::string& p, std::size_t i, const std::string& t, std::size_t j)
{
    while (i < p.size()) {
        char c = p[i];
        if (c == '*') {
            while (i < p.size() && p[i] == '*')
                ++i;
            if (i == p.size())
                return true;
            for (std::size_t k = j; k <= t.size(); ++k)
                if (prefix_match(p, i, t, k))
                    return true;
            return false;
        }
        if (j >= t.size())
            return false;
        if (c == '~' && i + 1 < p.size()) {
            ++i;
            if (fold(p[i]) != fold(t[j]))
                return false;
        } else if (c != '?' && fold(c) != fold(t[j])) {
            return false;
        }
        ++i;
        ++j;
    }
    return true;
}

} // namespace

bool iequal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

int search(const std::string& pattern, const std::string& text, int start)
{
    if (start < 1 || std::size_t(start) > text.size() + (pattern.empty() ? 1 : 0))
        return 0;
    if (pattern.empty())
        return start;
    for (std::size_t j = std::size_t(start - 1); j < text.size(); ++j)
        if (prefix_match(pattern, 0, text, j))
            return int(j + 1);
    return 0;
}

bool parse_number(const std::string& s, double& x)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    if (b == e)
        return false;
    std::string t = s.substr(b, e - b);
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E'))
            return false;
    char* end = nullptr;
    x = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size();
}

std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace xlhost
