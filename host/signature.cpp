#include "host/signature.h"

namespace xlhost {

namespace {

bool known(char c, bool wide)
{
    switch (c) {
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H': case 'I':
    case 'J': case 'K': case 'L': case 'M': case 'N': case 'O': case 'P': case 'R':
        return true;
    case 'Q': case 'U': case 'X': case '>':
        return wide;
    default:
        return false;
    }
}

// The codes this host converts and calls.
bool callable(const std::string& code)
{
    static const char* const codes[] = {"A", "B", "C", "D", "E", "H", "I", "J", "K", "L",
                                        "M", "N", "P", "R", "Q", "U", "C%", "D%", "X", ">"};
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
        } else if (c == '&') {
            if (!wide) {
                reason = "cluster-safe functions ('&') register through the wide interface only";
                return false;
            }
            out.cluster_safe = true;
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
    for (std::size_t i = 0; i < out.args.size(); ++i) {
        if (out.args[i] == ">") {
            reason = "'>' stands only for the result";
            return false;
        }
        if (out.args[i] == "X") {
            if (out.async_handle >= 0) {
                reason = "an asynchronous function takes one handle ('X')";
                return false;
            }
            out.async_handle = int(i);
        }
    }
    if ((out.result == ">") != (out.async_handle >= 0)) {
        reason = out.result == ">" ? "a function without a result ('>') must be asynchronous ('X')"
                                   : "an asynchronous function ('X') returns its value through xlAsyncReturn: "
                                     "its result must be '>'";
        return false;
    }
    if (out.macro_equivalent && (out.thread_safe || out.cluster_safe || out.async_handle >= 0)) {
        reason = "a macro-sheet equivalent ('#') cannot be thread-safe, cluster-safe or asynchronous";
        return false;
    }
    if (out.cluster_safe)
        for (const auto& a : out.args)
            if (a == "P" || a == "R" || a == "U") {
                reason = "a cluster-safe function cannot take an XLOPER or reference argument (" + a + ")";
                return false;
            }
    return true;
}

} // namespace xlhost
