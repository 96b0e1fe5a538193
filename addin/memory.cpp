// Device memory from cells, so that a kernel launched from the sheet can be
// given buffers and its results read back into cells. Buffers are created
// and replaced like the other objects; the values cross as f32, f64, i32 or
// u32, in row order.
#include "addin/boundary.h"
#include "addin/buffer.h"
#include "addin/convert.h"
#include "addin/graph.h"
#include "addin/order.h"
#include "cuda/failure.h"
#include "platform/export.h"
#include "xll/addin.h"
#include "xll/ensure.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using addin::Buffer;

xll::AddIn xai_cuMem XLL_ORDER(XLL_ORDER_MEMORY)(
    xll::XArgs<XLOPER>::Function("B#", "?xll_cuMem", "cuMem")
        .Arg("B", "Bytes", "is the number of bytes of device memory to allocate. ")
        .Category("CUDA")
        .FunctionHelp("Allocates device memory in the current context and returns its handle.")
        .Documentation("The memory is released when the cell is calculated again or the add-in is "
                       "unloaded. Pass <codeInline>cuMemPtr</codeInline> of the handle to "
                       "<codeInline>cuLaunch</codeInline> as a pointer argument.",
                       ""));

xll::AddIn xai_cuMemPtr XLL_ORDER(XLL_ORDER_MEMORY)(
    xll::XArgs<XLOPER>::Function("B", "?xll_cuMemPtr", "cuMemPtr")
        .Arg("B", "Mem", "is a handle to device memory returned by cuMem. ")
        .Arg("B", "Offset", "is an optional byte offset into the memory. ")
        .Category("CUDA")
        .FunctionHelp("Returns the device address of Mem plus Offset, as a pointer argument of cuLaunch.")
        .Documentation("The number is the address plus one half, so that "
                       "<codeInline>cuLaunch</codeInline> reads it as a pointer: truncation toward "
                       "zero gives the address back.",
                       ""));

xll::AddIn xai_cuMemcpyHtoD XLL_ORDER(XLL_ORDER_MEMORY)(
    xll::XArgs<XLOPER>::Function("B", "?xll_cuMemcpyHtoD", "cuMemcpyHtoD")
        .Arg("B", "Mem", "is a handle to device memory returned by cuMem. ")
        .Arg("K", "Values", "is the range or array of numbers to write, in row order. ")
        .Arg("C", "Type", "is the element type: \"f32\" (the default), \"f64\", \"i32\" or \"u32\". ")
        .Category("CUDA")
        .FunctionHelp("Copies numbers from the sheet to the start of device memory and returns Mem.")
        .Documentation());

xll::AddIn xai_cuMemcpyDtoH XLL_ORDER(XLL_ORDER_MEMORY)(
    xll::XArgs<XLOPER>::Function("K", "?xll_cuMemcpyDtoH", "cuMemcpyDtoH")
        .Arg("B", "Mem", "is a handle to device memory returned by cuMem. ")
        .Arg("B", "Count", "is the number of values to read. ")
        .Arg("C", "Type", "is the element type: \"f32\" (the default), \"f64\", \"i32\" or \"u32\". ")
        .Category("CUDA")
        .FunctionHelp("Reads Count values from the start of device memory as a column of numbers.")
        .Documentation("Enter it as an array formula over Count cells of a column.", ""));

enum class type { f32, f64, i32, u32 };

type type_of(const char* name, const char* function)
{
    const std::string t = name ? name : "";
    if (t.empty() || t == "f32")
        return type::f32;
    if (t == "f64")
        return type::f64;
    if (t == "i32")
        return type::i32;
    if (t == "u32")
        return type::u32;
    throw std::runtime_error(std::string(function) + ": Type \"" + t +
                             "\" is not one of \"f32\", \"f64\", \"i32\", \"u32\".");
}

unsigned width(type t)
{
    return t == type::f64 ? 8 : 4;
}

Buffer& buffer(double mem, const char* function)
{
    return addin::use<Buffer>(mem, function, "Mem");
}

// A device address as a number: 32-bit builds read it as a signed 32-bit
// integer, 64-bit builds as itself (below 2^53, exact in a double).
double address_value(CUdeviceptr address)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(address)));
#else
    return static_cast<double>(address);
#endif
}

// One value in the element type's bytes; integers must be whole and in range.
void store(type t, double x, unsigned char* out, const char* function, unsigned i)
{
    auto bad = [&](const char* what) {
        return std::runtime_error(std::string(function) + ": value " + std::to_string(i + 1) + " is " +
                                  what + ".");
    };
    switch (t) {
    case type::f32: {
        const float f = static_cast<float>(x);
        std::memcpy(out, &f, 4);
        break;
    }
    case type::f64:
        std::memcpy(out, &x, 8);
        break;
    case type::i32: {
        if (!(x == std::trunc(x)) || x < -2147483648.0 || x > 2147483647.0)
            throw bad("not a 32-bit integer");
        const auto v = static_cast<std::int32_t>(x);
        std::memcpy(out, &v, 4);
        break;
    }
    case type::u32: {
        if (!(x == std::trunc(x)) || x < 0 || x > 4294967295.0)
            throw bad("not a 32-bit unsigned integer");
        const auto v = static_cast<std::uint32_t>(x);
        std::memcpy(out, &v, 4);
        break;
    }
    }
}

double load(type t, const unsigned char* in)
{
    switch (t) {
    case type::f32: {
        float f;
        std::memcpy(&f, in, 4);
        return f;
    }
    case type::f64: {
        double d;
        std::memcpy(&d, in, 8);
        return d;
    }
    case type::i32: {
        std::int32_t v;
        std::memcpy(&v, in, 4);
        return v;
    }
    case type::u32: {
        std::uint32_t v;
        std::memcpy(&v, in, 4);
        return v;
    }
    }
    return 0;
}

// The column returned to the host; it stays the add-in's until the next call.
FP* column(const std::vector<double>& values)
{
    static std::vector<double> storage;
    const std::size_t header = sizeof(double); // rows and columns, padded to the doubles
    storage.assign(1 + values.size(), 0.0);
    FP* fp = reinterpret_cast<FP*>(storage.data());
    static_assert(offsetof(FP, array) == header);
    fp->rows = static_cast<std::uint16_t>(values.size());
    fp->columns = 1;
    std::memcpy(fp->array, values.data(), values.size() * sizeof(double));
    return fp;
}

} // namespace

XLL_EXPORT_AS(double, xll_cuMem, (double bytes), "?xll_cuMem")
{
    return addin::boundary(0.0, [&] {
        if (!(bytes >= 1 && bytes <= 4294967295.0 && bytes == std::trunc(bytes)))
            throw std::runtime_error("cuMem: Bytes must be a whole number from 1 to 4294967295.");
        return addin::create<Buffer>(addin::current_context(),
                                     [&] { return new Buffer(static_cast<unsigned>(bytes)); });
    });
}

XLL_EXPORT_AS(double, xll_cuMemPtr, (double mem, double offset), "?xll_cuMemPtr")
{
    return addin::boundary(0.0, [&] {
        Buffer& b = buffer(mem, "cuMemPtr");
        if (!(offset >= 0 && offset < b.Size() && offset == std::trunc(offset)))
            throw std::runtime_error("cuMemPtr: Offset " + std::to_string(offset) +
                                     " is not a byte position inside Mem (" + std::to_string(b.Size()) +
                                     " bytes).");
        // The address as a handle value, a half further from zero: truncation
        // gives it back, and the fraction sets the low half of the double's
        // bits, which marks it as a pointer for cuLaunch.
        const double h = address_value(b.Address() + static_cast<CUdeviceptr>(offset));
        return h + std::copysign(0.5, h);
    });
}

XLL_EXPORT_AS(double, xll_cuMemcpyHtoD, (double mem, FP* values, const char* type_name), "?xll_cuMemcpyHtoD")
{
    return addin::boundary(0.0, [&] {
        Buffer& b = buffer(mem, "cuMemcpyHtoD");
        const type t = type_of(type_name, "cuMemcpyHtoD");
        const std::size_t n = values ? static_cast<std::size_t>(values->rows) * values->columns : 0;
        const std::uint64_t bytes = static_cast<std::uint64_t>(n) * width(t);
        if (bytes > b.Size())
            throw std::runtime_error("cuMemcpyHtoD: " + std::to_string(n) + " values of " +
                                     std::to_string(width(t)) + " bytes do not fit in Mem (" +
                                     std::to_string(b.Size()) + " bytes); nothing was written.");
        std::vector<unsigned char> data(bytes);
        for (std::size_t i = 0; i < n; ++i)
            store(t, values->array[i], data.data() + i * width(t), "cuMemcpyHtoD", static_cast<unsigned>(i));
        const CUresult result = cuMemcpyHtoD_v2(b.Address(), data.data(), data.size());
        CU_ENSURE_RESULT("xll_cuMemcpyHtoD", result, "CUDA_SUCCESS == result",
                         {{"bytes", std::to_string(data.size())}, {"device memory", addin::shown(mem)}});
        return mem;
    });
}

XLL_EXPORT_AS(FP*, xll_cuMemcpyDtoH, (double mem, double count, const char* type_name), "?xll_cuMemcpyDtoH")
{
    return addin::boundary(column({0.0}), [&] {
        Buffer& b = buffer(mem, "cuMemcpyDtoH");
        const type t = type_of(type_name, "cuMemcpyDtoH");
        if (!(count >= 1 && count <= 65535 && count == std::trunc(count)))
            throw std::runtime_error("cuMemcpyDtoH: Count must be a whole number from 1 to 65535.");
        const auto n = static_cast<std::size_t>(count);
        if (n * width(t) > b.Size())
            throw std::runtime_error("cuMemcpyDtoH: " + std::to_string(n) + " values of " +
                                     std::to_string(width(t)) + " bytes read past the end of Mem (" +
                                     std::to_string(b.Size()) + " bytes).");
        std::vector<unsigned char> data(n * width(t));
        const CUresult result = cuMemcpyDtoH_v2(data.data(), b.Address(), data.size());
        CU_ENSURE_RESULT("xll_cuMemcpyDtoH", result, "CUDA_SUCCESS == result",
                         {{"bytes", std::to_string(data.size())}, {"device memory", addin::shown(mem)}});
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = load(t, data.data() + i * width(t));
        return column(values);
    });
}
