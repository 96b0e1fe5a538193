// Kernel launch from the sheet. A cell holds a double; a kernel takes 32-bit
// integers, floats and pointers. The two 32-bit halves of a double's bits
// tell which: lo = 0 is an integer (hi), hi = 0 a float (lo's bits), both
// non-zero a pointer (the number truncated toward zero).
#include "addin/boundary.h"
#include "addin/convert.h"
#include "addin/graph.h"
#include "addin/limits.h"
#include "cuda/cu.h"
#include "platform/export.h"
#include "xll/procedure.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace {

XLL_FUNCTION(double(double), xll_cuFloat, "?xll_cuFloat",
    Function("B", "cuSetFloat")
        .Arg("B", "Num", "is a number to be converted to a device floating point value.")
        .Category("CUDA")
        .FunctionHelp("Convert host double to device float")
        .Documentation("Same as <codeInline>cudaSetDoubleForDevice</codeInline>.", ""));

XLL_FUNCTION(double(double), xll_cuUInt, "?xll_cuUInt",
    Function("B", "cuSetUInt")
        .Arg("B", "Num", "is a number int to be converted to a device unsigned int value.")
        .Category("CUDA")
        .FunctionHelp("Convert host unsigned int to device unsigned int")
        .Documentation("Used as an argument <codeInline>to cuLaunch</codeInline>.", ""));

XLL_FUNCTION(double(double, FP*, FP*, FP*, std::int32_t), xll_cuLaunch, "?xll_cuLaunch",
    Function("B", "cuLaunch")
        .Arg("B", "Function", "is a handle the a function returned by cuModuleGetFunction.")
        .Arg("K", "Args", "is the array of arguments the function takes.")
        .Arg("K", "Grid", "is the grid dimensions to launch.")
        .Arg("K", "Block", "is the block shape to use.")
        .Arg("J", "Shared",
             "is the number of bytes of dynamic shared memory that will be available to each "
             "thread block.")
        .Category("CUDA")
        .FunctionHelp("Invoke a kernel on the device.")
        .Documentation());

// Single precision, rounded toward zero.
float to_float_toward_zero(double x)
{
    if (!std::isfinite(x))
        return static_cast<float>(x);
    if (std::fabs(x) > FLT_MAX)
        return std::copysign(FLT_MAX, static_cast<float>(x));
    float f = static_cast<float>(x);
    if (std::fabs(static_cast<double>(f)) > std::fabs(x))
        f = std::nextafter(f, 0.0f);
    return f;
}

double from_halves(std::uint32_t hi, std::uint32_t lo)
{
    return std::bit_cast<double>((static_cast<std::uint64_t>(hi) << 32) | lo);
}

// The elements of a "K" argument: none for the empty array (one NaN element),
// otherwise rows x columns counted in 16 bits as the host record counts them.
std::uint16_t count(const FP* a)
{
    if (!a)
        return 0;
    const std::uint16_t n = static_cast<std::uint16_t>(a->rows * a->columns);
    if (n == 1 && std::isnan(a->array[0]))
        return 0;
    return n;
}

double element(const FP* a, std::uint16_t n, std::uint16_t i)
{
    return i < n ? a->array[i] : 0.0;
}

} // namespace

XLL_PROCEDURE(double, xll_cuFloat, (double num))
{
    return from_halves(0, std::bit_cast<std::uint32_t>(to_float_toward_zero(num)));
}

XLL_PROCEDURE(double, xll_cuUInt, (double num))
{
    return addin::boundary(0.0, [&] {
        // Beyond these a number has no integer to keep the low bits of.
        if (!std::isfinite(num) || std::fabs(num) >= 18446744073709551616.0)
            throw std::runtime_error("cuSetUInt: Num " + addin::shown(num) +
                                     " has no integer meaning: give a whole number below 2^64 in size.");
        return from_halves(static_cast<std::uint32_t>(addin::low64(num)), 0);
    });
}

XLL_PROCEDURE(double, xll_cuLaunch, (double function, FP* args, FP* grid, FP* block, std::int32_t shared))
{
    return addin::boundary(0.0, [&] {
        CUfunction f = addin::use_handle<addin::Kernel, CUfunction>(function, "cuLaunch", "Function");
        const std::uint16_t ngrid = count(grid);
        const int width = addin::low32(element(grid, ngrid, 0));
        const int height = ngrid > 1 ? addin::low32(element(grid, ngrid, 1)) : 0;

        // The shape is checked before anything reaches the driver. A block
        // left unset keeps what the driver has, which only it can check.
        const std::uint16_t nblock = count(block);
        const bool set_block = nblock && !(block->array[0] == 0.0);
        addin::shape shape;
        if (width != 0 && height != 0) {
            shape.grid[0] = width;
            shape.grid[1] = height;
        }
        if (set_block) {
            shape.block[0] = addin::low32(block->array[0]);
            shape.block[1] = nblock > 1 ? addin::low32(block->array[1]) : 1;
            shape.block[2] = nblock > 2 ? addin::low32(block->array[2]) : 1;
        }
        shape.shared = shared;
        addin::check_shape("cuLaunch", shape);

        cu::Launch launch(f, width, height, 0);

        const std::uint16_t nargs = count(args);
        if (nargs && !(args->array[0] == 0.0)) {
            for (std::uint16_t i = 0; i < nargs; ++i) {
                const double x = args->array[i];
                const std::uint32_t lo = addin::lo_bits(x), hi = addin::hi_bits(x);
                if (lo == 0)
                    launch.ParamSet(hi);
                else if (hi == 0)
                    launch.ParamSet(std::bit_cast<float>(lo));
                else
                    launch.ParamSet(reinterpret_cast<void*>(static_cast<std::uintptr_t>(addin::low64(x))));
            }
        }

        if (set_block)
            launch.SetBlockShape(static_cast<int>(shape.block[0]), static_cast<int>(shape.block[1]),
                                 static_cast<int>(shape.block[2]));

        // Always set: the driver keeps a function's size from one launch to
        // the next, so 0 must be said too.
        launch.SetSharedSize(static_cast<unsigned>(shared));
        return 0.0;
    });
}
