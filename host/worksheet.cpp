#include "host/worksheet.h"

#include "host/text.h"

#include "platform/xlcall.h"

#include <cctype>
#include <cmath>

namespace xlhost {
namespace {

// A scalar argument's number; an error value when it has none. A range of
// one cell reads as that cell; a larger one is #VALUE! outside an array
// formula's arithmetic, which this host does not do.
Value number_of(const Value& v)
{
    if (v.is(Type::multi) && v.items.size() != 1)
        return Value::error(xlerrValue);
    return to_number(v);
}

Value finite(double x)
{
    return std::isfinite(x) ? Value::number(x) : Value::error(xlerrNum);
}

using unary = double (*)(double);

struct one_argument {
    const char* name;
    unary f;
    bool (*domain)(double);
};

bool any(double) { return true; }
bool positive(double x) { return x > 0; }
bool not_negative(double x) { return x >= 0; }
double normsdist(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
double exp_of(double x) { return std::exp(x); }
double ln_of(double x) { return std::log(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double abs_of(double x) { return std::fabs(x); }

const one_argument one_argument_functions[] = {
    {"EXP", exp_of, any},          {"LN", ln_of, positive}, {"SQRT", sqrt_of, not_negative},
    {"ABS", abs_of, any},          {"NORMSDIST", normsdist, any},
};

// MAX: numbers, and in ranges only their numbers; an error anywhere is the
// result; no number at all is 0.
Value max_of(const std::vector<Value>& args)
{
    bool seen = false;
    double best = 0;
    auto take = [&](double x) {
        best = seen ? std::fmax(best, x) : x;
        seen = true;
    };
    for (const Value& a : args) {
        if (a.is(Type::multi)) {
            for (const Value& e : a.items) {
                if (e.is(Type::err))
                    return e;
                if (e.is(Type::num))
                    take(e.num);
            }
            continue;
        }
        if (a.is(Type::missing))
            continue;
        const Value n = number_of(a);
        if (n.is(Type::err))
            return n;
        take(n.num);
    }
    return Value::number(seen ? best : 0);
}

std::string upper(const std::string& s)
{
    std::string u = s;
    for (char& c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

} // namespace

bool is_worksheet_function(const std::string& name)
{
    const std::string n = upper(name);
    if (n == "MAX")
        return true;
    for (const one_argument& f : one_argument_functions)
        if (n == f.name)
            return true;
    return false;
}

std::optional<Value> worksheet_function(const std::string& name, const std::vector<Value>& args,
                                        std::string& problem)
{
    const std::string n = upper(name);
    if (n == "MAX") {
        if (args.empty()) {
            problem = "MAX takes at least 1 argument";
            return Value::error(xlerrValue);
        }
        return max_of(args);
    }
    for (const one_argument& f : one_argument_functions) {
        if (n != f.name)
            continue;
        if (args.size() != 1) {
            problem = n + " takes 1 argument, not " + std::to_string(args.size());
            return Value::error(xlerrValue);
        }
        const Value x = number_of(args[0]);
        if (x.is(Type::err))
            return x;
        if (!f.domain(x.num))
            return Value::error(xlerrNum);
        return finite(f.f(x.num));
    }
    return std::nullopt;
}

} // namespace xlhost
