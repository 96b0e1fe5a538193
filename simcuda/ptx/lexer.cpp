/*
 * Cuts the source text into tokens in one forward pass, trying white space, comments, words,
 * numbers, strings and punctuation in that order at each position. Tokens are appended to the
 * caller's vector with the line they start on, and an end token closes a successful pass. A
 * failure returns false with its line in bad_line and leaves the tokens already found in the
 * vector.
 */
#include "simcuda/ptx/lexer.h"

namespace simcuda::ptx {
namespace {

bool word_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '%' || c == '.';
}

bool word_char(char c)
{
    // The dot counts too, so add.s32 comes out as one word.
    return word_start(c) || (c >= '0' && c <= '9');
}

} // namespace

bool tokenize(std::string_view s, std::vector<Token>& out, std::uint32_t& bad_line)
{
    std::uint32_t line = 1;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '\0')
            break; // the text of a NUL-terminated image ends here
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(s[i] == '*' && s[i + 1] == '/')) {
                if (s[i] == '\n')
                    ++line;
                ++i;
            }
            // An unclosed comment leaves i at n - 1 or n; the clamp keeps i within the text, which
            // then ends normally.
            i = i + 2 > n ? n : i + 2;
            continue;
        }
        const std::size_t start = i;
        if (word_start(c)) {
            while (i < n) {
                if (word_char(s[i])) {
                    ++i;
                } else if (s[i] == ':' && i + 2 < n && s[i + 1] == ':' && word_start(s[i + 2])) {
                    // a::b stays one word, while the single colon after a label ends the word and
                    // becomes punctuation.
                    i += 2;
                } else {
                    break;
                }
            }
            out.push_back({Token::word, s.substr(start, i - start), line});
        } else if (c >= '0' && c <= '9') {
            while (i < n) {
                const char d = s[i];
                // A sign joins the number only after a decimal exponent: 1e-5 is one token, but
                // 0xE+1 gives 0xE, + and 1, since E is a hex digit there. The first character is a
                // digit, so s[i - 1] is never read from before the number.
                const bool exponent_sign = (d == '+' || d == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E')
                                           && !(s[start] == '0' && start + 1 < n
                                                && (s[start + 1] == 'x' || s[start + 1] == 'X'
                                                    || s[start + 1] == 'f' || s[start + 1] == 'F'
                                                    || s[start + 1] == 'd' || s[start + 1] == 'D'));
                if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '.' || exponent_sign)
                    ++i;
                else
                    break;
            }
            out.push_back({Token::number, s.substr(start, i - start), line});
        } else if (c == '"') {
            ++i;
            // There are no escapes: the next quote closes the string, and a newline before it is
            // an error.
            while (i < n && s[i] != '"' && s[i] != '\n')
                ++i;
            if (i >= n || s[i] != '"') {
                bad_line = line;
                return false;
            }
            ++i;
            out.push_back({Token::string, s.substr(start, i - start), line});
        } else if (std::string_view("{}()[],;:+-@!<>=|").find(c) != std::string_view::npos) {
            ++i;
            out.push_back({Token::punct, s.substr(start, 1), line});
        } else {
            bad_line = line;
            return false;
        }
    }
    out.push_back({Token::end, {}, line});
    return true;
}

} // namespace simcuda::ptx
