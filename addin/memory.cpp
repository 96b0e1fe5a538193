// Device memory from cells, so that a kernel launched from the sheet can be
// given buffers and its results read back into cells. Buffers are created
// and replaced like the other objects; the values cross as f32, f64, i32 or
// u32, in row order.
#include "addin/boundary.h"
#include "addin/buffer.h"
#include "addin/cancel.h"
#include "addin/cells.h"
#include "addin/convert.h"
#include "addin/graph.h"
#include "cuda/failure.h"
#include "platform/export.h"
#include "xll/procedure.h"
#include "xll/ensure.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using addin::Buffer;

XLL_FUNCTION(double(double), xll_cuMem, "?xll_cuMem",
    Function("B#", "cuMem")
        .Arg("B", "Bytes", "is the number of bytes of device memory to allocate. ")
        .Category("CUDA")
        .FunctionHelp("Allocates device memory in the current context and returns its handle.")
        .Documentation("The memory is released when the cell is calculated again or the add-in is "
                       "unloaded. Pass <codeInline>cuMemPtr</codeInline> of the handle to "
                       "<codeInline>cuLaunch</codeInline> as a pointer argument.",
                       ""));

XLL_FUNCTION(double(double, double), xll_cuMemPtr, "?xll_cuMemPtr",
    Function("B", "cuMemPtr")
        .Arg("B", "Mem", "is a handle to device memory returned by cuMem. ")
        .Arg("B", "Offset", "is an optional byte offset into the memory. ")
        .Category("CUDA")
        .FunctionHelp("Returns the device address of Mem plus Offset, as a pointer argument of cuLaunch.")
        .Documentation("The number is the address plus one half, so that "
                       "<codeInline>cuLaunch</codeInline> reads it as a pointer: truncation toward "
                       "zero gives the address back.",
                       ""));

XLL_FUNCTION(double(double, FP*, const char*), xll_cuMemcpyHtoD, "?xll_cuMemcpyHtoD",
    Function("B", "cuMemcpyHtoD")
        .Arg("B", "Mem", "is a handle to device memory returned by cuMem. ")
        .Arg("K", "Values", "is the range or array of numbers to write, in row order. ")
        .Arg("C", "Type", "is the element type: \"f32\" (the default), \"f64\", \"i32\" or \"u32\". ")
        .Category("CUDA")
        .FunctionHelp("Copies numbers from the sheet to the start of device memory and returns Mem.")
        .Documentation());

// Through the wide interface, so that a Type text arrives whole.
XLL_FUNCTION12(FP*(double, double, const xl_xchar*, double, double), xll_cuMemcpyDtoH, "?xll_cuMemcpyDtoH",
    Function(u"K", u"cuMemcpyDtoH")
        .Arg(u"B", u"Mem", u"is a handle to device memory returned by cuMem. ")
        .Arg(u"B", u"Count", u"is the number of values to read. ")
        .Arg(u"C%", u"Type", u"is the element type: \"f32\" (the default), \"f64\", \"i32\" or \"u32\". ")
        .Arg(u"B", u"Rows", u"is the optional number of rows of the result. ")
        .Arg(u"B", u"Columns", u"is the optional number of columns of the result. ")
        .Category(u"CUDA")
        .FunctionHelp(u"Reads Count values from the start of device memory as a column, or as Rows x Columns "
                      u"in row order.")
        .Documentation(u"Enter it as an array formula over Count cells of a column, or over Rows x Columns "
                       u"cells. One of Rows and Columns may be left out: it follows from Count.",
                       u""));

enum class type { f32, f64, i32, u32, i64, u64 };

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
    if (t == "i64")
        return type::i64;
    if (t == "u64")
        return type::u64;
    throw std::runtime_error(std::string(function) + ": Type \"" + t +
                             "\" is not one of \"f32\", \"f64\", \"i32\", \"u32\", \"i64\", \"u64\".");
}

unsigned width(type t)
{
    return t == type::f64 || t == type::i64 || t == type::u64 ? 8 : 4;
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

// Values converted into out in one pass, the type decided once; false with
// the index of the first value the type cannot hold: an integer that is not
// whole or not in range, a finite number beyond the float range.
template <class T>
bool convert(const double* __restrict in, std::size_t n, unsigned char* bytes, std::size_t& bad)
{
    if constexpr (std::is_same_v<T, float>) {
        // As cuLaunchKernel refuses it: never an infinity written unasked.
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(in[i]) > FLT_MAX && std::isfinite(in[i])) [[unlikely]] {
                bad = i;
                return false;
            }
    }
    // Storage of unsigned char from new[] holds objects of any type; the
    // pointers never overlap, so stores need not wait for the loads after them.
    T* __restrict out = reinterpret_cast<T*>(bytes);
    std::size_t i = 0;
    if constexpr (std::is_floating_point_v<T>) {
        // Blocks of a fixed size, which the compiler turns into vector
        // instructions at every optimisation level that vectorises at all.
        constexpr std::size_t block = 8;
        for (; i + block <= n; i += block)
            for (std::size_t k = 0; k < block; ++k)
                out[i + k] = static_cast<T>(in[i + k]);
    }
    else if constexpr (sizeof(T) == 8) {
        // Whole numbers from lo up to (not including) end: 2^63 and 2^64 are exact doubles.
        constexpr double lo = std::is_signed_v<T> ? -9223372036854775808.0 : 0.0;
        constexpr double end = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
        for (; i < n; ++i) {
            const double x = in[i];
            if (!(x >= lo && x < end && x == std::trunc(x))) [[unlikely]] {
                bad = i;
                return false;
            }
            out[i] = static_cast<T>(x);
        }
    }
    else {
        constexpr double lo = std::is_signed_v<T> ? -2147483648.0 : 0.0;
        constexpr double hi = std::is_signed_v<T> ? 2147483647.0 : 4294967295.0;
        for (; i < n; ++i) {
            const double x = in[i];
            if (!(x >= lo && x <= hi && x == std::trunc(x))) [[unlikely]] {
                bad = i;
                return false;
            }
            out[i] = static_cast<T>(x);
        }
    }
    for (; i < n; ++i)
        out[i] = static_cast<T>(in[i]);
    return true;
}

// Bytes for one copy. Kept between calls (worksheet functions run on the
// host's calculation thread, one at a time), so that a copy allocates only
// when it is larger than any before, up to a bound past which it does not keep.
class staging {
public:
    unsigned char* get(std::size_t bytes)
    {
        if (bytes > size_ || (size_ > kept_bytes && bytes <= kept_bytes)) {
            data_ = std::make_unique_for_overwrite<unsigned char[]>(bytes ? bytes : 1);
            size_ = bytes;
        }
        return data_.get();
    }

private:
    static constexpr std::size_t kept_bytes = 1u << 20;
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
};

unsigned char* staged(std::size_t bytes)
{
    static staging buffer;
    return buffer.get(bytes);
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
    case type::i64: {
        std::int64_t v;
        std::memcpy(&v, in, 8);
        return static_cast<double>(v); // exact up to 2^53
    }
    case type::u64: {
        std::uint64_t v;
        std::memcpy(&v, in, 8);
        return static_cast<double>(v);
    }
    }
    return 0;
}

// The result returned to the host, rows x columns; it stays the add-in's
// until the next call.
FP* result(std::size_t rows, std::size_t columns)
{
    static std::vector<double> storage;
    const std::size_t header = sizeof(double); // rows and columns, padded to the doubles
    static_assert(offsetof(FP, array) == header);
    // A large result is not kept once a small one follows it.
    constexpr std::size_t kept = 1u << 17;
    const std::size_t n = 1 + rows * columns;
    if (storage.capacity() > kept && n <= kept)
        std::vector<double>().swap(storage);
    storage.assign(n, 0.0);
    FP* fp = reinterpret_cast<FP*>(storage.data());
    fp->rows = static_cast<std::uint16_t>(rows);
    fp->columns = static_cast<std::uint16_t>(columns);
    return fp;
}

// The largest result the host takes: 16-bit rows, and a sheet's columns.
constexpr double max_rows = 65535;
constexpr double max_columns = 256;

struct layout {
    std::size_t rows, columns;
};

// Count values as Rows x Columns; 0 leaves one out, to follow from Count.
layout shape_of(double count, double rows, double columns)
{
    const auto refuse = [](const std::string& why) { return std::runtime_error("cuMemcpyDtoH: " + why); };
    if (!(count >= 1 && count == std::trunc(count) && count <= max_rows * max_columns))
        throw refuse("Count must be a whole number from 1 to " + addin::shown(max_rows * max_columns) + ".");
    for (const auto& [value, name, most] : {std::tuple{rows, "Rows", max_rows}, {columns, "Columns", max_columns}})
        if (!(value >= 0 && value == std::trunc(value) && value <= most))
            throw refuse(std::string(name) + " " + addin::shown(value) + " must be a whole number from 1 to " +
                         addin::shown(most) + ", or left out.");
    if (rows == 0 && columns == 0) {
        rows = count;
        columns = 1;
    }
    else if (rows == 0)
        rows = std::ceil(count / columns);
    else if (columns == 0)
        columns = std::ceil(count / rows);
    if (rows * columns != count)
        throw refuse(addin::shown(rows) + " rows x " + addin::shown(columns) + " columns hold " +
                     addin::shown(rows * columns) + " values, not Count " + addin::shown(count) + ".");
    if (rows > max_rows || columns > max_columns)
        throw refuse(addin::shown(count) + " values make " + addin::shown(rows) + " rows x " + addin::shown(columns) +
                     " columns; the host takes at most " + addin::shown(max_rows) + " x " +
                     addin::shown(max_columns) + ": give Rows or Columns.");
    return {static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)};
}

} // namespace

XLL_PROCEDURE(double, xll_cuMem, (double bytes))
{
    return addin::boundary(0.0, [&] {
        if (!(bytes >= 1 && bytes <= 4294967295.0 && bytes == std::trunc(bytes)))
            throw std::runtime_error("cuMem: Bytes must be a whole number from 1 to 4294967295.");
        return addin::create<Buffer>(addin::current_context(),
                                     [&] { return new Buffer(static_cast<unsigned>(bytes)); });
    });
}

XLL_PROCEDURE(double, xll_cuMemPtr, (double mem, double offset))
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

XLL_PROCEDURE(double, xll_cuMemcpyHtoD, (double mem, FP* values, const char* type_name))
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
        unsigned char* data = staged(static_cast<std::size_t>(bytes));
        const double* in = n ? values->array : nullptr;
        std::size_t bad = 0;
        bool ok = true;
        switch (t) {
        case type::f32:
            ok = convert<float>(in, n, data, bad);
            break;
        case type::f64:
            ok = convert<double>(in, n, data, bad);
            break;
        case type::i32:
            ok = convert<std::int32_t>(in, n, data, bad);
            break;
        case type::u32:
            ok = convert<std::uint32_t>(in, n, data, bad);
            break;
        case type::i64:
            ok = convert<std::int64_t>(in, n, data, bad);
            break;
        case type::u64:
            ok = convert<std::uint64_t>(in, n, data, bad);
            break;
        }
        if (!ok) {
            // Where the cell lies in Values, so that it can be found.
            const std::size_t columns = values->columns ? values->columns : 1;
            const std::string where = "cuMemcpyHtoD: value " + std::to_string(bad + 1) + " of Values (row " +
                                      std::to_string(bad / columns + 1) + ", column " +
                                      std::to_string(bad % columns + 1) + "), " + addin::shown(in[bad]) + ", ";
            const char* kind = t == type::i32   ? "a 32-bit integer"
                               : t == type::u32 ? "a 32-bit unsigned integer"
                               : t == type::i64 ? "a 64-bit integer"
                                                : "a 64-bit unsigned integer";
            throw std::runtime_error(where + (t == type::f32 ? std::string("is outside the range of f32 (about "
                                                                           "3.4E+38 either side of 0)")
                                                             : std::string("is not ") + kind) +
                                     "; nothing was written.");
        }
        const auto total = static_cast<std::size_t>(bytes);
        addin::wait_for_stream(nullptr, "cuMemcpyHtoD: cancelled by the user while the device's earlier work (a "
                                        "launch) was still running; nothing was written.");
        addin::copy_in_chunks(
            total,
            [&](std::size_t offset, std::size_t n) {
                const CUresult result = cuMemcpyHtoD_v2(b.Address() + offset, data + offset, n);
                CU_ENSURE_RESULT("xll_cuMemcpyHtoD", result, "CUDA_SUCCESS == result",
                                 {{"bytes", std::to_string(n)}, {"device memory", addin::shown(mem)}});
            },
            [&](std::size_t done) {
                return std::runtime_error("cuMemcpyHtoD: cancelled by the user after " + std::to_string(done) +
                                          " of " + std::to_string(total) +
                                          " bytes were written; the rest of Mem keeps what it held.");
            });
        return mem;
    });
}

XLL_PROCEDURE(FP*, xll_cuMemcpyDtoH, (double mem, double count, const xl_xchar* type_name, double rows, double columns))
{
    return addin::boundary(result(1, 1), [&] {
        Buffer& b = buffer(mem, "cuMemcpyDtoH");
        const type t = type_of(addin::utf8(type_name).c_str(), "cuMemcpyDtoH");
        const layout shape = shape_of(count, rows, columns);
        const auto n = static_cast<std::size_t>(count);
        if (n * width(t) > b.Size())
            throw std::runtime_error("cuMemcpyDtoH: " + std::to_string(n) + " values of " +
                                     std::to_string(width(t)) + " bytes read past the end of Mem (" +
                                     std::to_string(b.Size()) + " bytes).");
        const std::size_t total = n * width(t);
        unsigned char* data = staged(total);
        // A read-back after a launch waits for the kernel: that wait, too,
        // is one the user can stop.
        addin::wait_for_stream(nullptr, "cuMemcpyDtoH: cancelled by the user while the device's earlier work (a "
                                        "launch) was still running; no values were read back.");
        addin::copy_in_chunks(
            total,
            [&](std::size_t offset, std::size_t bytes) {
                const CUresult copied = cuMemcpyDtoH_v2(data + offset, b.Address() + offset, bytes);
                CU_ENSURE_RESULT("xll_cuMemcpyDtoH", copied, "CUDA_SUCCESS == result",
                                 {{"bytes", std::to_string(bytes)}, {"device memory", addin::shown(mem)}});
            },
            [&](std::size_t done) {
                return std::runtime_error("cuMemcpyDtoH: cancelled by the user after " + std::to_string(done) +
                                          " of " + std::to_string(total) +
                                          " bytes were copied; no values were read back.");
            });
        FP* fp = result(shape.rows, shape.columns);
        for (std::size_t i = 0; i < n; ++i)
            fp->array[i] = load(t, data + i * width(t));
        return fp;
    });
}
