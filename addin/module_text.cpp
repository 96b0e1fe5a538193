// Modules made from text in cells: CUDA C compiled with the run-time
// compiler for the current context's device, or PTX given as it stands. A
// cell holds at most 255 characters, so a text may span a range of cells,
// joined by newlines.
#include "addin/boundary.h"
#include "addin/cells.h"
#include "addin/graph.h"
#include "cuda/compile.h"
#include "cuda/failure.h"
#include "platform/export.h"
#include "xll/procedure.h"

#include <stdexcept>
#include <string>

namespace {

XLL_FUNCTION(double(const XLOPER*, const char*), xll_cuModuleCompile, "?xll_cuModuleCompile",
    Function("B", "cuModuleCompile")
        .Arg("P", "Source", "is the CUDA C source of the module: a text, or a range of texts joined by newlines. ")
        .Arg("C", "Options", "is an optional text of compiler options separated by spaces. ")
        .Category("CUDA")
        .FunctionHelp("Compiles CUDA C source for the device of the current context and loads the module into "
                      "the current context.")
        .Documentation("The source is compiled to PTX with the run-time compiler (NVRTC) for the compute "
                       "capability of the current context's device, then loaded as "
                       "<codeInline>cuModuleLoadData</codeInline> loads it. Kernels are looked up by name with "
                       "<codeInline>cuModuleGetFunction</codeInline>: declare them "
                       "<codeInline>extern \"C\"</codeInline> so that their names are not mangled. A compile "
                       "error shows the compiler's log. The module is released when the cell is calculated "
                       "again.",
                       ""));

XLL_FUNCTION(double(const XLOPER*), xll_cuModuleLoadData, "?xll_cuModuleLoadData",
    Function("B", "cuModuleLoadData")
        .Arg("P", "Image", "is the PTX text of the module: a text, or a range of texts joined by newlines. ")
        .Category("CUDA")
        .FunctionHelp("Loads the module given as PTX text into the current context.")
        .Documentation("The text is what <codeInline>nvcc -ptx</codeInline> writes, or PTX written by hand, "
                       "one line per cell. The module is released when the cell is calculated again.",
                       ""));

std::string text_argument(const XLOPER* x, const char* function, const char* argument)
{
    std::string text = addin::joined_text(x, function, argument);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw std::runtime_error(std::string(function) + ": " + argument + " is empty.");
    return text;
}

} // namespace

XLL_PROCEDURE(double, xll_cuModuleCompile, (const XLOPER* source, const char* options))
{
    return addin::boundary(0.0, [&] {
        return addin::create<addin::Module>(addin::current_context(), [&] {
            const std::string text = text_argument(source, "cuModuleCompile", "Source");
            const CUdevice device = addin::current_device();
            int major = 0, minor = 0;
            CU_ENSURE_RESULT("xll_cuModuleCompile", cuDeviceComputeCapability(&major, &minor, device),
                             "CUDA_SUCCESS == cuDeviceComputeCapability(&major, &minor, device)",
                             {{"device", std::to_string(device)}});
            std::string ptx;
            try {
                ptx = cu::compile(text, options ? options : "", major, minor);
            }
            catch (const std::runtime_error& e) {
                throw std::runtime_error(std::string("cuModuleCompile: ") + e.what());
            }
            return new addin::Module(addin::Module::Text{ptx});
        });
    });
}

XLL_PROCEDURE(double, xll_cuModuleLoadData, (const XLOPER* image))
{
    return addin::boundary(0.0, [&] {
        return addin::create<addin::Module>(addin::current_context(), [&] {
            const std::string text = text_argument(image, "cuModuleLoadData", "Image");
            return new addin::Module(addin::Module::Text{text});
        });
    });
}
