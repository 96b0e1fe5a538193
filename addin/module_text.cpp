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

#include <algorithm>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>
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

// Where each line of a text joined from a range came from: "row 5 of
// Source" (a column), "column 2 of Source" (a row), "row 2, column 3 of
// Source"; with ", line 2" for a cell that holds several lines.
class line_places {
public:
    line_places(const XLOPER* x, const char* argument) : argument_(argument)
    {
        if (!x || (x->xltype & 0x0FFF) != xltypeMulti)
            return;
        rows_ = x->val.array.rows;
        columns_ = x->val.array.columns;
        const std::span<const XLOPER> cells = addin::elements(x);
        for (const XLOPER& c : cells) {
            std::size_t lines = 1;
            if ((c.xltype & 0x0FFF) == xltypeStr && c.val.str)
                lines += static_cast<std::size_t>(
                    std::count(c.val.str + 1, c.val.str + 1 + static_cast<unsigned char>(c.val.str[0]), '\n'));
            first_line_.push_back(next_);
            next_ += lines;
        }
    }
    // A range of more than one cell: there is a place to tell.
    bool any() const { return first_line_.size() > 1; }

    std::string operator()(std::size_t line) const
    {
        if (line == 0 || line >= next_)
            return {};
        const auto after = std::upper_bound(first_line_.begin(), first_line_.end(), line);
        const std::size_t cell = static_cast<std::size_t>(after - first_line_.begin()) - 1;
        const std::size_t row = cell / columns_ + 1, column = cell % columns_ + 1;
        std::string place = columns_ == 1 ? "row " + std::to_string(row)
                            : rows_ == 1  ? "column " + std::to_string(column)
                                          : "row " + std::to_string(row) + ", column " + std::to_string(column);
        place += std::string(" of ") + argument_;
        const std::size_t within = line - first_line_[cell] + 1;
        const std::size_t cell_lines = (cell + 1 < first_line_.size() ? first_line_[cell + 1] : next_) - first_line_[cell];
        if (cell_lines > 1)
            place += ", line " + std::to_string(within);
        return place;
    }

private:
    const char* argument_;
    std::size_t rows_ = 1, columns_ = 1;
    std::vector<std::size_t> first_line_; // 1-based line of each cell's first
    std::size_t next_ = 1;
};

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
            const line_places places(source, "Source");
            try {
                ptx = cu::compile(text, options ? options : "", major, minor, "kernel.cu",
                                  places.any() ? std::function<std::string(std::size_t)>(std::cref(places))
                                               : std::function<std::string(std::size_t)>());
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
