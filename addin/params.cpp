#include "addin/params.h"

#include "addin/buffer.h"
#include "addin/cells.h"
#include "addin/convert.h"
#include "addin/graph.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace addin {
namespace {

struct named_type {
    std::string_view name;
    param_type type;
};

constexpr named_type type_names[] = {
    {"i32", param_type::i32}, {"u32", param_type::u32}, {"i64", param_type::i64}, {"u64", param_type::u64},
    {"f32", param_type::f32}, {"f64", param_type::f64}, {"ptr", param_type::ptr},
};

std::string_view name_of(param_type t)
{
    for (const named_type& n : type_names)
        if (n.type == t)
            return n.name;
    return "?";
}

// Whole numbers from lo up to (not including) end, as the type holds them.
struct integer_range {
    double lo, end;
    const char* text;
};

integer_range range_of(param_type t)
{
    switch (t) {
    case param_type::i32:
        return {-2147483648.0, 2147483648.0, "-2147483648 to 2147483647"};
    case param_type::u32:
        return {0, 4294967296.0, "0 to 4294967295"};
    case param_type::i64:
        return {-9223372036854775808.0, 9223372036854775808.0, "-2^63 to 2^63 - 1"};
    default:
        return {0, 18446744073709551616.0, "0 to 2^64 - 1"};
    }
}

// A cuMemPtr number: the address a half further from zero.
bool is_address(double x)
{
    return std::fabs(x - std::trunc(x)) == 0.5;
}

CUdeviceptr address_of(double x, const std::string& where, const char* function)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    const bool fits = x > -2147483649.0 && x < 2147483648.0;
#else
    const bool fits = x > 0 && x < 9007199254740992.0;
#endif
    if (!fits)
        throw std::runtime_error(std::string(function) + ": " + where + ", " + shown(x) +
                                 ", is no device address of this build (cuMemPtr gives them).");
    return static_cast<CUdeviceptr>(low64(x));
}

} // namespace

std::vector<param_type> param_types(std::string_view names, const char* function)
{
    constexpr std::string_view space = " \t\r\n";
    std::vector<param_type> types;
    for (std::size_t at = names.find_first_not_of(space); at != std::string_view::npos;) {
        const std::size_t end = std::min(names.find_first_of(space, at), names.size());
        const std::string_view name = names.substr(at, end - at);
        const named_type* found = nullptr;
        for (const named_type& n : type_names)
            if (n.name == name)
                found = &n;
        if (!found)
            throw std::runtime_error(std::string(function) + ": type " + std::to_string(types.size() + 1) + " \"" +
                                     std::string(name) + "\" is not one of i32 u32 i64 u64 f32 f64 ptr.");
        types.push_back(found->type);
        at = names.find_first_not_of(space, end);
    }
    return types;
}

kernel_params::kernel_params(const std::vector<double>& values, const std::vector<param_type>& types,
                             const char* function, const char* argument)
    : slots_(values.size()), pointers_(values.size() + 1, nullptr)
{
    if (values.size() != types.size())
        throw std::runtime_error(std::string(function) + ": " + std::to_string(values.size()) + " value" +
                                 (values.size() == 1 ? "" : "s") + " in " + argument + " but " +
                                 std::to_string(types.size()) + " type" + (types.size() == 1 ? "" : "s") +
                                 " in Types; give one type name per value.");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        const param_type t = types[i];
        const std::string where = element_name(argument, i, values.size());
        auto refuse = [&](const std::string& why) {
            return std::runtime_error(std::string(function) + ": " + where + ", " + shown(x) + ", " + why);
        };
        unsigned char* slot = reinterpret_cast<unsigned char*>(&slots_[i]);
        switch (t) {
        case param_type::f32: {
            if (std::fabs(x) > FLT_MAX)
                throw refuse("is outside the range of f32 (about 3.4E+38 either side of 0).");
            const float f = static_cast<float>(x);
            std::memcpy(slot, &f, sizeof f);
            break;
        }
        case param_type::f64:
            std::memcpy(slot, &x, sizeof x);
            break;
        case param_type::ptr: {
            CUdeviceptr address = 0;
            if (is_address(x))
                address = address_of(x, where, function);
            else
                address = use<Buffer>(x, function, where.c_str()).Address();
            std::memcpy(slot, &address, sizeof address);
            break;
        }
        default: {
            const integer_range r = range_of(t);
            if (x != std::trunc(x))
                throw refuse("is not a whole number, as " + std::string(name_of(t)) + " needs.");
            if (!(x >= r.lo && x < r.end))
                throw refuse("is outside the range of " + std::string(name_of(t)) + " (" + r.text + ").");
            if (t == param_type::i32 || t == param_type::u32) {
                const auto v = static_cast<std::uint32_t>(low64(x));
                std::memcpy(slot, &v, sizeof v);
            }
            else {
                const std::uint64_t v = low64(x);
                std::memcpy(slot, &v, sizeof v);
            }
        }
        }
        pointers_[i] = slot;
    }
}

} // namespace addin
