#include "host/formula.h"

#include "platform/xlcall.h"

#include <cctype>
#include <cstdlib>

namespace xlhost {

namespace {

constexpr int max_rows = 65536; // the narrow record's reach
constexpr int max_cols = 256;

bool cell(const std::string& s, std::size_t& i, int& row, int& col)
{
    std::size_t j = i;
    int c = 0, letters = 0;
    while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j])) && letters < 4) {
        c = c * 26 + (std::toupper(static_cast<unsigned char>(s[j])) - 'A' + 1);
        ++j;
        ++letters;
    }
    if (letters == 0 || letters > 3 || j >= s.size() || !std::isdigit(static_cast<unsigned char>(s[j])))
        return false;
    long r = 0;
    int digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && digits < 8) {
        r = r * 10 + (s[j] - '0');
        ++j;
        ++digits;
    }
    if (r < 1 || r > max_rows || c > max_cols)
        return false;
    row = int(r - 1);
    col = c - 1;
    i = j;
    return true;
}

class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}

    std::unique_ptr<Node> parse(std::string& error)
    {
        try {
            auto n = expression();
            skip();
            if (i_ != s_.size())
                fail("unexpected \"" + s_.substr(i_, 10) + "\"");
            return n;
        } catch (const Failure& f) {
            error = f.message;
            return nullptr;
        }
    }

private:
    struct Failure {
        std::string message;
    };

    [[noreturn]] void fail(const std::string& message)
    {
        throw Failure{message + " at column " + std::to_string(i_ + 2)};
    }

    void skip()
    {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
            ++i_;
    }

    bool eat(char c)
    {
        skip();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    // Nesting is bounded so that no formula can exhaust the stack.
    struct Deeper {
        Parser& p;
        explicit Deeper(Parser& parser) : p(parser)
        {
            if (++p.depth_ > 100)
                p.fail("formula nested too deeply");
        }
        ~Deeper() { --p.depth_; }
    };

    // A chain of one precedence level is one node whose operands are
    // evaluated in turn, so that a long sum costs no depth.
    std::unique_ptr<Node> expression()
    {
        Deeper guard(*this);
        return chain(&Parser::term, '+', '-');
    }

    std::unique_ptr<Node> term() { return chain(&Parser::unary, '*', '/'); }

    std::unique_ptr<Node> chain(std::unique_ptr<Node> (Parser::*operand)(), char op1, char op2)
    {
        auto first = (this->*operand)();
        std::unique_ptr<Node> n;
        for (;;) {
            char op = eat(op1) ? op1 : eat(op2) ? op2 : 0;
            if (!op)
                return n ? std::move(n) : std::move(first);
            if (!n) {
                n = std::make_unique<Node>();
                n->kind = Node::binary;
                n->kids.push_back(std::move(first));
            }
            n->ops += op;
            n->kids.push_back((this->*operand)());
        }
    }

    std::unique_ptr<Node> unary()
    {
        Deeper guard(*this);
        if (eat('-')) {
            auto n = std::make_unique<Node>();
            n->kind = Node::negate;
            n->kids.push_back(unary());
            return n;
        }
        if (eat('+'))
            return unary();
        return primary();
    }

    static std::unique_ptr<Node> constant(Value v)
    {
        auto n = std::make_unique<Node>();
        n->value = std::move(v);
        return n;
    }

    std::string quoted()
    {
        std::string text;
        ++i_; // opening quote
        for (;;) {
            if (i_ >= s_.size())
                fail("unterminated string");
            char c = s_[i_++];
            if (c == '"') {
                if (i_ < s_.size() && s_[i_] == '"') {
                    text += '"';
                    ++i_;
                    continue;
                }
                return text;
            }
            text += c;
        }
    }

    bool number(double& x)
    {
        const char* start = s_.c_str() + i_;
        if (!std::isdigit(static_cast<unsigned char>(*start)) && *start != '.')
            return false;
        char* end = nullptr;
        x = std::strtod(start, &end);
        if (end == start)
            return false;
        i_ += std::size_t(end - start);
        return true;
    }

    bool error_literal(Value& v)
    {
        if (s_[i_] != '#')
            return false;
        for (std::size_t len = 14; len >= 4; --len) {
            if (i_ + len > s_.size())
                continue;
            int code = error_code(s_.substr(i_, len));
            if (code >= 0) {
                v = Value::error(code);
                i_ += len;
                return true;
            }
        }
        fail("unknown error value");
    }

    // An element of an array constant: a number (signed), string, boolean or error.
    Value element()
    {
        skip();
        if (i_ >= s_.size())
            fail("unterminated array");
        bool negative = false;
        if (s_[i_] == '-' || s_[i_] == '+') {
            negative = s_[i_] == '-';
            ++i_;
        }
        double x = 0;
        if (number(x))
            return Value::number(negative ? -x : x);
        if (negative)
            fail("number expected");
        if (s_[i_] == '"')
            return Value::string(quoted());
        Value v;
        if (error_literal(v))
            return v;
        std::string word = name();
        if (iequals(word, "TRUE"))
            return Value::logical(true);
        if (iequals(word, "FALSE"))
            return Value::logical(false);
        fail("an array constant holds numbers, strings, booleans and errors only");
    }

    std::unique_ptr<Node> array()
    {
        std::vector<std::vector<Value>> rows(1);
        for (;;) {
            rows.back().push_back(element());
            skip();
            if (eat(','))
                continue;
            if (eat(';')) {
                rows.emplace_back();
                continue;
            }
            if (eat('}'))
                break;
            fail("',', ';' or '}' expected in array constant");
        }
        std::size_t cols = rows[0].size();
        std::vector<Value> items;
        for (auto& r : rows) {
            if (r.size() != cols)
                fail("the rows of an array constant differ in length");
            for (auto& v : r)
                items.push_back(std::move(v));
        }
        return constant(Value::array(int(rows.size()), int(cols), std::move(items)));
    }

    static bool iequals(const std::string& a, const char* b)
    {
        std::size_t i = 0;
        for (; i < a.size() && b[i]; ++i)
            if (std::toupper(static_cast<unsigned char>(a[i])) != b[i])
                return false;
        return i == a.size() && !b[i];
    }

    std::string name()
    {
        std::size_t j = i_;
        while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_' ||
                                 s_[j] == '.' || s_[j] == '?' || s_[j] == '\\'))
            ++j;
        std::string word = s_.substr(i_, j - i_);
        i_ = j;
        return word;
    }

    std::unique_ptr<Node> primary()
    {
        skip();
        if (i_ >= s_.size())
            fail("value expected");
        char c = s_[i_];
        if (c == '(') {
            ++i_;
            auto n = expression();
            if (!eat(')'))
                fail("')' expected");
            return n;
        }
        if (c == '{') {
            ++i_;
            return array();
        }
        if (c == '"')
            return constant(Value::string(quoted()));
        double x = 0;
        if (number(x))
            return constant(Value::number(x));
        Value err;
        if (error_literal(err))
            return constant(err);
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_')
            fail("unexpected \"" + std::string(1, c) + "\"");
        std::size_t start = i_;
        std::string word = name();
        skip();
        if (i_ < s_.size() && s_[i_] == '(') {
            ++i_;
            auto n = std::make_unique<Node>();
            n->kind = Node::call;
            n->name = word;
            if (eat(')'))
                return n;
            for (;;) {
                skip();
                if (i_ < s_.size() && (s_[i_] == ',' || s_[i_] == ')')) {
                    auto o = std::make_unique<Node>();
                    o->kind = Node::omitted;
                    n->kids.push_back(std::move(o));
                } else {
                    n->kids.push_back(expression());
                }
                if (eat(','))
                    continue;
                if (eat(')'))
                    return n;
                fail("',' or ')' expected in the arguments of " + word);
            }
        }
        if (iequals(word, "TRUE"))
            return constant(Value::logical(true));
        if (iequals(word, "FALSE"))
            return constant(Value::logical(false));
        // A reference: a cell, optionally ':' and a second cell.
        std::size_t j = start;
        int r1 = 0, c1 = 0;
        if (cell(s_, j, r1, c1) && j == start + word.size()) {
            i_ = j;
            int r2 = r1, c2 = c1;
            if (i_ < s_.size() && s_[i_] == ':') {
                ++i_;
                if (!cell(s_, i_, r2, c2))
                    fail("bad reference");
            }
            auto n = std::make_unique<Node>();
            n->kind = Node::ref;
            n->area = Area{std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
            return n;
        }
        i_ = start;
        fail("bad reference or unknown name \"" + word + "\" (a function needs its parentheses)");
    }

    const std::string& s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

} // namespace

std::unique_ptr<Node> parse_formula(const std::string& text, std::string& error)
{
    return Parser(text).parse(error);
}

bool parse_area(const std::string& text, Area& area)
{
    std::size_t i = 0;
    int r1 = 0, c1 = 0;
    if (!cell(text, i, r1, c1))
        return false;
    int r2 = r1, c2 = c1;
    if (i < text.size() && text[i] == ':') {
        ++i;
        if (!cell(text, i, r2, c2))
            return false;
    }
    if (i != text.size())
        return false;
    area = Area{std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
    return true;
}

void references(const Node& n, std::vector<Area>& out)
{
    if (n.kind == Node::ref)
        out.push_back(n.area);
    for (const auto& k : n.kids)
        references(*k, out);
}

} // namespace xlhost
