#include "host/wire.h"

#include "platform/xlcall.h"

#include <cstring>

namespace xlhost {

namespace {

void put_u32(std::string& out, std::uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((n >> (8 * i)) & 0xFF));
}

} // namespace

void put_number(std::string& out, double x)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out.push_back(char((bits >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, const std::string& s)
{
    put_u32(out, std::uint32_t(s.size()));
    out += s;
}

void put_value(std::string& out, const Value& v)
{
    Type t = v.is(Type::ref) ? Type::err : v.type;
    out.push_back(char(t));
    switch (t) {
    case Type::num:
    case Type::handle:
        put_number(out, v.num);
        break;
    case Type::str:
        put_text(out, v.str);
        break;
    case Type::boolean:
        out.push_back(char(v.boolean));
        break;
    case Type::err:
        put_u32(out, std::uint32_t(v.is(Type::ref) ? xlerrValue : v.err));
        break;
    case Type::multi:
        put_u32(out, std::uint32_t(v.rows));
        put_u32(out, std::uint32_t(v.cols));
        for (const auto& e : v.items)
            put_value(out, e);
        break;
    default:
        break;
    }
}

bool Reader::take(void* p, std::size_t n)
{
    if (s_.size() - i_ < n)
        return false;
    std::memcpy(p, s_.data() + i_, n);
    i_ += n;
    return true;
}

bool Reader::number(double& x)
{
    unsigned char b[8];
    if (!take(b, 8))
        return false;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= std::uint64_t(b[i]) << (8 * i);
    std::memcpy(&x, &bits, sizeof x);
    return true;
}

bool Reader::text(std::string& s)
{
    unsigned char b[4];
    if (!take(b, 4))
        return false;
    std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    if (s_.size() - i_ < n)
        return false;
    s.assign(s_, i_, n);
    i_ += n;
    return true;
}

bool Reader::value(Value& v, int depth)
{
    unsigned char t = 0;
    if (!take(&t, 1))
        return false;
    auto u32 = [&](std::uint32_t& n) {
        unsigned char b[4];
        if (!take(b, 4))
            return false;
        n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
        return true;
    };
    v = Value{};
    switch (Type(t)) {
    case Type::nil:
        return true;
    case Type::missing:
        v = Value::missing_arg();
        return true;
    case Type::num:
    case Type::handle: {
        double x = 0;
        if (!number(x))
            return false;
        v = Type(t) == Type::num ? Value::number(x) : Value::async_handle(x);
        return true;
    }
    case Type::str: {
        std::string s;
        if (!text(s))
            return false;
        v = Value::string(std::move(s));
        return true;
    }
    case Type::boolean: {
        unsigned char b = 0;
        if (!take(&b, 1))
            return false;
        v = Value::logical(b != 0);
        return true;
    }
    case Type::err: {
        std::uint32_t e = 0;
        if (!u32(e))
            return false;
        v = Value::error(int(e));
        return true;
    }
    case Type::multi: {
        std::uint32_t rows = 0, cols = 0;
        if (depth > 0 || !u32(rows) || !u32(cols) || rows == 0 || cols == 0)
            return false;
        // Every element takes a byte at least: a count beyond what is left is a lie.
        if (std::uint64_t(rows) * cols > s_.size() - i_)
            return false;
        std::vector<Value> items(std::size_t(rows) * cols);
        for (auto& e : items)
            if (!value(e, depth + 1))
                return false;
        v = Value::array(int(rows), int(cols), std::move(items));
        return true;
    }
    default:
        return false;
    }
}

} // namespace xlhost
