#include "addin/params.h"

#include "addin/buffer.h"
#include "addin/cells.h"
#include "addin/convert.h"
#include "addin/graph.h"
#include "cuda/driver.h"

#include <algorithm>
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

// The parameters as the driver reports them: none when it cannot tell (an
// older driver without cuFuncGetParamInfo, or a failing one).
std::optional<std::vector<ptx_param>> driver_params(CUfunction f)
{
    if (!cu::driver::entries().cuFuncGetParamInfo)
        return std::nullopt;
    std::vector<ptx_param> params;
    // A parameter block holds at most 32764 bytes: no more parameters than that.
    for (std::size_t i = 0; i <= 32764; ++i) {
        std::size_t offset = 0, size = 0;
        const CUresult r = cuFuncGetParamInfo(f, i, &offset, &size);
        if (r == CUDA_ERROR_INVALID_VALUE)
            return params; // past the last
        if (r != CUDA_SUCCESS)
            return std::nullopt;
        params.push_back({offset, size});
    }
    return std::nullopt;
}

std::string bytes_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace

std::size_t param_bytes(param_type t) noexcept
{
    switch (t) {
    case param_type::i32:
    case param_type::u32:
    case param_type::f32: return 4;
    case param_type::ptr: return sizeof(CUdeviceptr);
    default: return 8;
    }
}

std::size_t declared_bytes(const std::vector<ptx_param>& params) noexcept
{
    std::size_t end = 0;
    for (const ptx_param& p : params)
        end = std::max(end, p.offset + p.size);
    return end;
}

kernel_info kernel_of(double function, const char* function_name, const char* argument)
{
    const Kernel& k = use<Kernel>(function, function_name, argument);
    kernel_info info;
    info.function = k.function;
    info.name = k.name;
    const xll::handles& graph = xll::handles::instance();
    const xll::number module = graph.lookup(xll::number_of(function)).parent;
    const auto* m = static_cast<const Module*>(graph.find(module, kind_of<Module>()));
    if (m)
        info.context = graph.lookup(module).parent;
    info.params = driver_params(k.function);
    if (!info.params && m)
        info.params = m->KernelParams(k.name);
    return info;
}

void check_params(const kernel_info& k, const std::vector<param_type>& types, const char* function_name)
{
    if (!k.params)
        return;
    const std::vector<ptx_param>& declared = *k.params;
    const std::string kernel = "kernel '" + k.name + "'";
    const auto parameters = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " parameter" : " parameters"); };
    if (types.size() > declared.size())
        throw std::runtime_error(std::string(function_name) + ": " + kernel + " declares " + parameters(declared.size()) +
                                 ", but Args has " + std::to_string(types.size()) +
                                 " values: give one value and one type per parameter.");
    if (types.size() < declared.size())
        throw std::runtime_error(std::string(function_name) + ": " + kernel + " declares " + parameters(declared.size()) +
                                 ", but Args has " + std::to_string(types.size()) + ": parameter " +
                                 std::to_string(types.size() + 1) + " (" + bytes_text(declared[types.size()].size) +
                                 ") has no value.");
    for (std::size_t i = 0; i < types.size(); ++i)
        if (param_bytes(types[i]) != declared[i].size)
            throw std::runtime_error(std::string(function_name) + ": parameter " + std::to_string(i + 1) + " of " +
                                     kernel + " is declared " + bytes_text(declared[i].size) + ", but type " +
                                     std::to_string(i + 1) + " in Types is " + std::string(name_of(types[i])) + " (" +
                                     bytes_text(param_bytes(types[i])) + ").");
}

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
                             const char* function, const char* argument, xll::number kernel_context)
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
            else {
                address = use<Buffer>(x, function, where.c_str()).Address();
                // On the device each context has its own memory: another's
                // address would fault in the kernel.
                const xll::number context = xll::handles::instance().lookup(xll::number_of(x)).parent;
                if (kernel_context != 0 && context != 0 && context != kernel_context)
                    throw refuse("is a buffer of context " + shown(xll::value_of(context)) +
                                 ", but the kernel is in context " + shown(xll::value_of(kernel_context)) +
                                 ": give a buffer made in the kernel's context.");
            }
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
