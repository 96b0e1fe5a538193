// Kernel launch with typed parameters through the driver's cuLaunchKernel:
// the values come as numbers from cells, the types as names, and everything
// is checked before the driver sees any of it.
#include "addin/boundary.h"
#include "addin/cells.h"
#include "addin/graph.h"
#include "addin/limits.h"
#include "addin/params.h"
#include "cuda/failure.h"
#include "platform/export.h"
#include "xll/procedure.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* function_name = "cuLaunchKernel";

// Through the wide interface: a Types text longer than 255 characters
// arrives whole.
XLL_FUNCTION12(double(double, const XLOPER12*, const XLOPER12*, const XLOPER12*, const XLOPER12*, double, double),
               xll_cuLaunchKernel, "?xll_cuLaunchKernel",
    Function(u"B", u"cuLaunchKernel")
        .Arg(u"B", u"Function", u"is a handle to a function returned by cuModuleGetFunction. ")
        .Arg(u"Q", u"Grid", u"is the grid dimensions: a number or a range of 1 to 3 numbers (x, y, z). ")
        .Arg(u"Q", u"Block", u"is the block dimensions: a number or a range of 1 to 3 numbers (x, y, z). ")
        .Arg(u"Q", u"Args", u"is the range or array of values, one per kernel parameter, in row order. ")
        .Arg(u"Q", u"Types", u"is the text of space-separated types, one per value: i32 u32 i64 u64 f32 f64 ptr. ")
        .Arg(u"B", u"SharedMemBytes", u"is the number of bytes of dynamic shared memory per block (default 0). ")
        .Arg(u"B", u"Stream", u"is a handle to a stream, or 0 for the default stream. ")
        .Category(u"CUDA")
        .FunctionHelp(u"Launches a kernel with typed parameters on a grid of blocks and returns Function.")
        .Documentation(u"A <codeInline>ptr</codeInline> value is a handle returned by "
                       u"<codeInline>cuMem</codeInline> or an address returned by "
                       u"<codeInline>cuMemPtr</codeInline>; the kernel gets the device address, "
                       u"pointer-sized. Dimensions left out are 1. The launch is asynchronous: "
                       u"<codeInline>cuMemcpyDtoH</codeInline> waits for it.",
                       u""));

// Whole numbers of at least 1 (check_shape says which is too large).
void dimensions(const XLOPER12* x, const char* argument, std::int64_t (&out)[3])
{
    const std::vector<double> given = addin::numbers(x, function_name, argument);
    if (given.size() > 3)
        throw std::runtime_error(std::string(function_name) + ": " + argument + " has " +
                                 std::to_string(given.size()) + " numbers; give 1 to 3 (x, y, z).");
    for (std::size_t i = 0; i < given.size(); ++i) {
        const double d = given[i];
        if (d != std::trunc(d) || !(std::fabs(d) < 4294967296.0))
            throw std::runtime_error(std::string(function_name) + ": " +
                                     addin::element_name(argument, i, given.size()) + ", " + addin::shown(d) +
                                     ", is not a whole number of threads or blocks.");
        out[i] = static_cast<std::int64_t>(d);
    }
}

std::string dims_text(const std::int64_t (&d)[3])
{
    return std::to_string(d[0]) + " x " + std::to_string(d[1]) + " x " + std::to_string(d[2]);
}

} // namespace

XLL_PROCEDURE(double, xll_cuLaunchKernel,
              (double function, const XLOPER12* grid, const XLOPER12* block, const XLOPER12* args,
               const XLOPER12* types, double shared, double stream))
{
    return addin::boundary(0.0, [&] {
        const addin::kernel_info kernel = addin::kernel_of(function, function_name, "Function");
        const CUfunction f = kernel.function;
        addin::shape shape;
        dimensions(grid, "Grid", shape.grid);
        dimensions(block, "Block", shape.block);
        if (shared != std::trunc(shared) || !(std::fabs(shared) < 4294967296.0))
            throw std::runtime_error(std::string(function_name) + ": SharedMemBytes " + addin::shown(shared) +
                                     " is not a whole number of bytes.");
        shape.shared = static_cast<std::int64_t>(shared);
        addin::check_shape(function_name, shape);
        CUstream s = stream == 0 ? nullptr : addin::use_handle<cu::Stream, CUstream>(stream, function_name, "Stream");
        const std::string names = addin::joined_text(types, function_name, "Types");
        const std::vector<double> values = addin::numbers(args, function_name, "Args");
        const std::vector<addin::param_type> declared_types = addin::param_types(names, function_name);
        // The count of values against types first, then both against the kernel.
        if (values.size() == declared_types.size())
            addin::check_params(kernel, declared_types, function_name);
        addin::kernel_params params(values, declared_types, function_name, "Args", kernel.context);
        const auto dim = [](std::int64_t d) { return static_cast<unsigned>(d); };
        const CUresult result = cuLaunchKernel(f, dim(shape.grid[0]), dim(shape.grid[1]), dim(shape.grid[2]),
                                               dim(shape.block[0]), dim(shape.block[1]), dim(shape.block[2]),
                                               dim(shape.shared), s, params.pointers(), nullptr);
        if (result == CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES)
            CU_ENSURE_RESULT("xll_cuLaunchKernel", result, "CUDA_SUCCESS == cuLaunchKernel(...)",
                             {{"kernel", "'" + kernel.name + "'"},
                              {"grid", dims_text(shape.grid)},
                              {"block", dims_text(shape.block)},
                              {"shared memory bytes", std::to_string(shape.shared)},
                              {"the kernel's static shared memory bytes", cu::static_shared_text(f)},
                              {"parameters", std::to_string(params.size())}});
        CU_ENSURE_RESULT("xll_cuLaunchKernel", result, "CUDA_SUCCESS == cuLaunchKernel(...)",
                         {{"kernel", "'" + kernel.name + "'"},
                          {"grid", dims_text(shape.grid)},
                          {"block", dims_text(shape.block)},
                          {"shared memory bytes", std::to_string(shape.shared)},
                          {"parameters", std::to_string(params.size())}});
        return function;
    });
}
