#include "host/signature.h"

namespace xlhost {

namespace {

bool known(char c, bool wide)
{
    switch (c) {
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H': case 'I':
    case 'J': case 'K': case 'L': case 'M': case 'N': case 'O': case 'P': case 'R':
        return true;
    case 'Q': case 'U': case 'X':
        return wide;
    default:
        return false;
    }
}

// The codes this host converts and calls.
bool callable(const std::string& code)
{
    static const char* const codes[] = {"A", "B", "C", "D", "E", "H", "I", "J", "K",
                                        "L", "M", "N", "P", "R", "Q", "U"};
    for (const char* c : codes)
        if (code == c)
            return true;
    return false;
}

} // namespace

bool parse_type_text(const std::string& text, bool wide, Signature& out, std::string& reason)
{
    out = Signature{};
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '#') {
            out.macro_equivalent = true;
        } else if (c == '!') {
            out.is_volatile = true;
        } else if (c == '$') {
            out.thread_safe = true;
        } else if (c == '%') {
            if (!wide || codes.empty() || std::string("CDFGK").find(codes.back()[0]) == std::string::npos) {
                reason = "misplaced '%' in type text \"" + text + "\"";
                return false;
            }
            codes.back() += '%';
        } else if (c >= '1' && c <= '9') {
            reason = "in-place results (\"" + std::string(1, c) + "\") are not supported";
            return false;
        } else if (known(c, wide)) {
            codes.emplace_back(1, c);
        } else {
            reason = "unknown type code '" + std::string(1, c) + "' in type text \"" + text + "\"";
            return false;
        }
    }
    if (codes.empty()) {
        reason = "type text \"" + text + "\" has no result type";
        return false;
    }
    for (const auto& code : codes)
        if (!callable(code)) {
            reason = "type code " + code + " is not supported by this host";
            return false;
        }
    out.result = codes.front();
    out.args.assign(codes.begin() + 1, codes.end());
    return true;
}

} // namespace xlhost
