#include "host/value.h"

#include "host/text.h"

#include "platform/xlcall.h"

#include <cmath>
#include <cctype>
#include <cstdio>

namespace xlhost {

Value Value::number(double x)
{
    Value v;
    v.type = Type::num;
    v.num = x;
    return v;
}

Value Value::string(std::string s)
{
    Value v;
    v.type = Type::str;
    v.str = std::move(s);
    return v;
}

Value Value::logical(bool b)
{
    Value v;
    v.type = Type::boolean;
    v.boolean = b;
    return v;
}

Value Value::error(int code)
{
    Value v;
    v.type = Type::err;
    v.err = code;
    return v;
}

Value Value::async_handle(double id)
{
    Value v;
    v.type = Type::handle;
    v.num = id;
    return v;
}

Value Value::missing_arg()
{
    Value v;
    v.type = Type::missing;
    return v;
}

Value Value::array(int rows, int cols, std::vector<Value> items)
{
    Value v;
    v.type = Type::multi;
    v.rows = rows;
    v.cols = cols;
    v.items = std::move(items);
    return v;
}

Value Value::reference(Area a)
{
    Value v;
    v.type = Type::ref;
    v.areas.push_back(a);
    return v;
}

namespace {

struct ErrorName {
    int code;
    const char* text;
};

constexpr ErrorName error_names[] = {
    {xlerrNull, "#NULL!"}, {xlerrDiv0, "#DIV/0!"}, {xlerrValue, "#VALUE!"},
    {xlerrRef, "#REF!"},   {xlerrName, "#NAME?"},  {xlerrNum, "#NUM!"},
    {xlerrNA, "#N/A"},     {xlerrGettingData, "#GETTING_DATA"},
};

} // namespace

std::string error_text(int code)
{
    for (const auto& e : error_names)
        if (e.code == code)
            return e.text;
    return "#ERR" + std::to_string(code);
}

int error_code(const std::string& text)
{
    for (const auto& e : error_names) {
        std::string name = e.text;
        if (name.size() == text.size()) {
            bool same = true;
            for (std::size_t i = 0; i < name.size(); ++i)
                same = same && std::toupper(static_cast<unsigned char>(text[i])) == name[i];
            if (same)
                return e.code;
        }
    }
    return -1;
}

std::string general_format(double x)
{
    if (std::isnan(x) || std::isinf(x))
        return "#NUM!";
    if (x == 0)
        return "0";
    char buf[40];
    // The host shows up to 15 significant digits, and whole numbers below
    // 1E+15 in full.
    if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
        std::snprintf(buf, sizeof buf, "%.0f", x);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.15G", x);
    std::string s = buf;
    auto e = s.find('E');
    std::string mantissa = e == std::string::npos ? s : s.substr(0, e);
    std::string exponent = e == std::string::npos ? "" : s.substr(e);
    if (mantissa.find('.') != std::string::npos) {
        while (!mantissa.empty() && mantissa.back() == '0')
            mantissa.pop_back();
        if (!mantissa.empty() && mantissa.back() == '.')
            mantissa.pop_back();
    }
    if (!exponent.empty()) {
        // E+020 -> E+20, E-05 -> E-05 (two digits at least, as the host writes)
        char sign = exponent[1];
        std::string digits = exponent.substr(2);
        while (digits.size() > 2 && digits[0] == '0')
            digits.erase(0, 1);
        exponent = std::string("E") + sign + digits;
    }
    return mantissa + exponent;
}

std::string as_text(const Value& v)
{
    switch (v.type) {
    case Type::num:
        return general_format(v.num);
    case Type::str:
        return v.str;
    case Type::boolean:
        return v.boolean ? "TRUE" : "FALSE";
    case Type::err:
        return error_text(v.err);
    case Type::multi:
        return v.items.empty() ? "" : as_text(v.items[0]);
    case Type::ref:
        return v.areas.empty() ? "" : area_name(v.areas[0]);
    default:
        return "";
    }
}

std::string display(const Value& v)
{
    if (v.type != Type::multi)
        return as_text(v);
    std::string s = "{";
    for (int r = 0; r < v.rows; ++r) {
        if (r)
            s += ';';
        for (int c = 0; c < v.cols; ++c) {
            if (c)
                s += ',';
            const Value& e = v.items[std::size_t(r * v.cols + c)];
            s += e.type == Type::str ? "\"" + e.str + "\"" : as_text(e);
        }
    }
    return s + "}";
}

std::string cell_name(int row, int col)
{
    std::string letters;
    for (int c = col + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

std::string area_name(const Area& a)
{
    std::string s = cell_name(a.row1, a.col1);
    if (a.row1 != a.row2 || a.col1 != a.col2)
        s += ":" + cell_name(a.row2, a.col2);
    return s;
}

Value to_number(const Value& v)
{
    switch (v.type) {
    case Type::num:
    case Type::err:
        return v;
    case Type::nil:
    case Type::missing:
        return Value::number(0);
    case Type::boolean:
        return Value::number(v.boolean ? 1 : 0);
    case Type::str: {
        double x = 0;
        return parse_number(v.str, x) ? Value::number(x) : Value::error(xlerrValue);
    }
    case Type::multi:
        return v.items.empty() ? Value::error(xlerrValue) : to_number(v.items[0]);
    default:
        return Value::error(xlerrValue);
    }
}

} // namespace xlhost
