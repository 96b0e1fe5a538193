// Kernel launch from the sheet. A cell holds a double; a kernel takes 32-bit
// integers, floats and pointers. The two 32-bit halves of a double's bits
// tell which: lo = 0 is an integer (hi), hi = 0 a float (lo's bits), both
// non-zero a pointer (the number truncated toward zero).
#include "addin/boundary.h"
#include "addin/convert.h"
#include "addin/graph.h"
#include "addin/limits.h"
#include "addin/params.h"
#include "cuda/cu.h"
#include "platform/export.h"
#include "xll/procedure.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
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

enum class encoded { integer, single, pointer };

encoded class_of(double x)
{
    const std::uint32_t lo = addin::lo_bits(x), hi = addin::hi_bits(x);
    return lo == 0 ? encoded::integer : hi == 0 ? encoded::single : encoded::pointer;
}

// Bytes of the parameter block the arguments make, laid out as cu::Launch
// lays them: 4 bytes for integers and floats, pointers pointer-sized and
// aligned to their size.
std::size_t block_bytes(const FP* args, std::uint16_t n)
{
    std::size_t offset = 0;
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::size_t size = class_of(args->array[i]) == encoded::pointer ? sizeof(void*) : 4;
        offset = (offset + size - 1) / size * size + size;
    }
    return offset;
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
        const auto hi = static_cast<std::uint32_t>(addin::low64(num));
        // A high half from 0x7FF00000 makes an infinity or a NaN, which no
        // cell holds: the host shows #NUM! and a launch never gets it.
        if (hi >= 0x7FF00000u) {
            char bits[16];
            std::snprintf(bits, sizeof bits, "0x%08X", static_cast<unsigned>(hi));
            addin::report(("cuSetUInt: Num " + addin::shown(num) + " encodes as a high half of " + bits +
                           ", which is no number a cell can hold (the cell shows #NUM!, and cuLaunch cannot "
                           "take it). Give the value to cuLaunchKernel with the type u32 or i32, which "
                           "carries every 32-bit value.")
                              .c_str());
        }
        return from_halves(hi, 0);
    });
}

XLL_PROCEDURE(double, xll_cuLaunch, (double function, FP* args, FP* grid, FP* block, std::int32_t shared))
{
    return addin::boundary(0.0, [&] {
        const addin::kernel_info kernel = addin::kernel_of(function, "cuLaunch", "Function");
        const CUfunction f = kernel.function;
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

        // A block of another size than the kernel's would have it read past
        // the values given, or ignore some: refused before the launch.
        const std::uint16_t given = count(args);
        const std::uint16_t nargs = given && !(args->array[0] == 0.0) ? given : 0;
        if (kernel.params) {
            const std::size_t bytes = block_bytes(args, nargs), declared = addin::declared_bytes(*kernel.params);
            if (bytes != declared)
                throw std::runtime_error("cuLaunch: the arguments make a parameter block of " +
                                         std::to_string(bytes) + " bytes (" + std::to_string(nargs) +
                                         " values), but kernel '" + kernel.name + "' declares " +
                                         std::to_string(declared) + " bytes of parameters (" +
                                         std::to_string(kernel.params->size()) + ").");
        }

        cu::Launch launch(f, width, height, 0);
        launch.SetName(kernel.name);

        for (std::uint16_t i = 0; i < nargs; ++i) {
            const double x = args->array[i];
            switch (class_of(x)) {
            case encoded::integer: launch.ParamSet(addin::hi_bits(x)); break;
            case encoded::single: launch.ParamSet(std::bit_cast<float>(addin::lo_bits(x))); break;
            case encoded::pointer:
                launch.ParamSet(reinterpret_cast<void*>(static_cast<std::uintptr_t>(addin::low64(x))));
                break;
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
