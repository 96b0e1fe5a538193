// Modules made from text in cells: CUDA C compiled with the run-time
// compiler for the current context's device, or PTX given as it stands. A
// text may span a range of cells, joined by newlines. Registered through the
// wide interface, so that a cell's whole text arrives (the narrow one cuts
// it at 255 characters).
#include "addin/boundary.h"
#include "addin/cells.h"
#include "addin/graph.h"
#include "addin/run/failures.h"
#include "cuda/compile.h"
#include "cuda/failure.h"
#include "platform/export.h"
#include "xll/host_call.h"
#include "xll/procedure.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>
#include <string>

namespace {

XLL_FUNCTION12(double(const XLOPER12*, const xl_xchar*), xll_cuModuleCompile, "?xll_cuModuleCompile",
    Function(u"B", u"cuModuleCompile")
        .Arg(u"U", u"Source", u"is the CUDA C source of the module: a text, or a range of texts joined by newlines. ")
        .Arg(u"C%", u"Options", u"is an optional text of compiler options separated by spaces. ")
        .Category(u"CUDA")
        .FunctionHelp(u"Compiles CUDA C source for the device of the current context and loads the module into "
                      u"the current context.")
        .Documentation(u"The source is compiled to PTX with the run-time compiler (NVRTC) for the compute "
                       u"capability of the current context's device, then loaded as "
                       u"<codeInline>cuModuleLoadData</codeInline> loads it. Kernels are looked up by name with "
                       u"<codeInline>cuModuleGetFunction</codeInline>: declare them "
                       u"<codeInline>extern \"C\"</codeInline> so that their names are not mangled. A compile "
                       u"error shows the compiler's log, its lines named by the cells of a Source range. The "
                       u"module is released when the cell is calculated again.",
                       u""));

XLL_FUNCTION12(double(const XLOPER12*), xll_cuModuleLoadData, "?xll_cuModuleLoadData",
    Function(u"B", u"cuModuleLoadData")
        .Arg(u"Q", u"Image", u"is the PTX text of the module: a text, or a range of texts joined by newlines. ")
        .Category(u"CUDA")
        .FunctionHelp(u"Loads the module given as PTX text into the current context.")
        .Documentation(u"The text is what <codeInline>nvcc -ptx</codeInline> writes, or PTX written by hand, "
                       u"one line per cell. The module is released when the cell is calculated again.",
                       u""));

constexpr unsigned type_bits = 0x0FFF; // without the memory ownership bits

// Where each line of a text joined from cells came from, as the cells are
// named: "A5" for a reference on the sheet; for values, "row 5 of Source"
// (a column), "column 2 of Source" (a row), "row 2, column 3 of Source";
// with ", line 2" for a cell that holds several lines.
class line_places {
public:
    using namer = std::function<std::string(std::size_t cell)>;
    line_places(std::span<const XLOPER12> cells, namer name) : name_(std::move(name))
    {
        for (const XLOPER12& c : cells) {
            std::size_t lines = 1;
            if ((c.xltype & type_bits) == xltypeStr && c.val.str)
                lines += static_cast<std::size_t>(std::count(c.val.str + 1, c.val.str + 1 + c.val.str[0], u'\n'));
            first_line_.push_back(next_);
            next_ += lines;
        }
    }
    // Some cell has a name to tell.
    bool any() const { return static_cast<bool>(name_); }

    std::string operator()(std::size_t line) const
    {
        if (line == 0 || line >= next_ || !name_)
            return {};
        const auto after = std::upper_bound(first_line_.begin(), first_line_.end(), line);
        const std::size_t cell = static_cast<std::size_t>(after - first_line_.begin()) - 1;
        std::string place = name_(cell);
        const std::size_t within = line - first_line_[cell] + 1;
        const std::size_t cell_lines = (cell + 1 < first_line_.size() ? first_line_[cell + 1] : next_) - first_line_[cell];
        if (cell_lines > 1)
            place += ", line " + std::to_string(within);
        return place;
    }

private:
    namer name_; // none: nothing to tell
    std::vector<std::size_t> first_line_; // 1-based line of each cell's first
    std::size_t next_ = 1;
};

// The names of an array's cells by their place in it; none for one value.
line_places::namer value_names(const XLOPER12* x, const char* argument)
{
    if (!x || (x->xltype & type_bits) != xltypeMulti)
        return {};
    const std::size_t rows = static_cast<std::size_t>(std::max(x->val.array.rows, 0));
    const std::size_t columns = static_cast<std::size_t>(std::max(x->val.array.columns, 0));
    if (rows * columns < 2)
        return {};
    return [rows, columns, argument](std::size_t cell) {
        const std::size_t row = cell / columns + 1, column = cell % columns + 1;
        return (columns == 1 ? "row " + std::to_string(row)
                : rows == 1  ? "column " + std::to_string(column)
                             : "row " + std::to_string(row) + ", column " + std::to_string(column)) +
               " of " + argument;
    };
}

// The host's name of the sheet of a reference ("[Book1]Sheet2"); none when
// it gives none.
std::optional<std::string> sheet_name(const XLOPER12& ref)
{
    try {
        const xll::XResult<XLOPER12> name = xll::host_call<XLOPER12>(xlSheetNm, ref);
        if ((name.value().xltype & type_bits) == xltypeStr && name.value().val.str)
            return addin::utf8(name.value().val.str + 1, name.value().val.str[0]);
    }
    catch (const std::exception&) {
    }
    return std::nullopt;
}

// The sheet prefix of a reference's cell names: "[Book1]Sheet2!" when the
// host tells that the reference is on another sheet than the calling cell,
// else none.
std::string other_sheet(const XLOPER12& ref)
{
    if ((ref.xltype & type_bits) != xltypeRef)
        return {}; // a single-area reference is on the calling cell's sheet
    try {
        const xll::XResult<XLOPER12> caller = xll::host_call<XLOPER12>(xlfCaller);
        const XLOPER12& c = caller.value();
        if ((c.xltype & type_bits) == xltypeRef && c.val.mref.idSheet == ref.val.mref.idSheet)
            return {};
    }
    catch (const std::exception&) {
        // No calling cell: the sheet is said when the host names it.
    }
    const std::optional<std::string> name = sheet_name(ref);
    return name && !name->empty() ? *name + "!" : std::string();
}

// Source as its values and the names of its cells: read from the sheet
// when it came as a reference, as given otherwise.
class source_argument {
public:
    source_argument(const XLOPER12* x, const char* function, const char* argument) : given_(x)
    {
        const unsigned type = x ? x->xltype & type_bits : xltypeMissing;
        if (type != xltypeSRef && type != xltypeRef) {
            names_ = value_names(x, argument);
            return;
        }
        const XLREF12* area = nullptr;
        if (type == xltypeSRef)
            area = &x->val.sref.ref;
        else if (x->val.mref.lpmref && x->val.mref.lpmref->count == 1)
            area = &x->val.mref.lpmref->reftbl[0];
        else
            throw std::runtime_error(std::string(function) + ": " + argument +
                                     " is a reference of several areas; give one range of cells.");
        if (area->rwLast < area->rwFirst || area->colLast < area->colFirst)
            throw std::runtime_error(std::string(function) + ": " + argument + " is not a range of cells.");
        try {
            read_.emplace(xll::host_call<XLOPER12>(xlCoerce, *x));
        }
        catch (const std::exception& e) {
            throw std::runtime_error(std::string(function) + ": " + argument + " could not be read: " + e.what());
        }
        const long first_row = area->rwFirst, first_column = area->colFirst;
        const long columns = area->colLast - area->colFirst + 1;
        names_ = [sheet = other_sheet(*x), first_row, first_column, columns](std::size_t cell) {
            const long row = first_row + static_cast<long>(cell / static_cast<std::size_t>(columns));
            const long column = first_column + static_cast<long>(cell % static_cast<std::size_t>(columns));
            return sheet + run::a1(row, row, column, column);
        };
    }

    // The values: the cells' when read, else as given.
    const XLOPER12* values() const { return read_ ? &read_->value() : given_; }
    line_places places() const { return line_places(addin::elements(values()), names_); }

private:
    const XLOPER12* given_;
    std::optional<xll::XResult<XLOPER12>> read_;
    line_places::namer names_;
};

std::string text_argument(const XLOPER12* x, const char* function, const char* argument)
{
    std::string text = addin::joined_text(x, function, argument);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw std::runtime_error(std::string(function) + ": " + argument + " is empty.");
    return text;
}

} // namespace

XLL_PROCEDURE(double, xll_cuModuleCompile, (const XLOPER12* source, const xl_xchar* options))
{
    return addin::boundary(0.0, [&] {
        return addin::create<addin::Module>(addin::current_context(), [&] {
            const source_argument given(source, "cuModuleCompile", "Source");
            const std::string text = text_argument(given.values(), "cuModuleCompile", "Source");
            const CUdevice device = addin::current_device();
            int major = 0, minor = 0;
            CU_ENSURE_RESULT("xll_cuModuleCompile", cuDeviceComputeCapability(&major, &minor, device),
                             "CUDA_SUCCESS == cuDeviceComputeCapability(&major, &minor, device)",
                             {{"device", std::to_string(device)}});
            std::string ptx;
            const line_places places = given.places();
            try {
                ptx = cu::compile(text, addin::utf8(options), major, minor, "kernel.cu",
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

XLL_PROCEDURE(double, xll_cuModuleLoadData, (const XLOPER12* image))
{
    return addin::boundary(0.0, [&] {
        return addin::create<addin::Module>(addin::current_context(), [&] {
            const std::string text = text_argument(image, "cuModuleLoadData", "Image");
            return new addin::Module(addin::Module::Text{text});
        });
    });
}
